#include "exchange/signer.h"

#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace kalshi::live;

namespace {

const std::string not_a_key =
    "That file isn't a private key file. Pick the .pem/.key/.txt file Kalshi downloaded when you made the API key.";
const std::string not_kalshi =
    "That's a private key, but not a Kalshi one (Kalshi keys are RSA and start with -----BEGIN RSA PRIVATE KEY-----).";

// A PEM padded after its end line to exactly size bytes (the reader ignores what follows).
std::string padded_to(const std::string& pem, size_t size)
{
    std::string out = pem;
    while (out.size() < size)
        out += std::string(std::min<size_t>(63, size - out.size() - 1), '#') + "\n";
    out.resize(size, '\n');
    return out;
}

struct KeyFileCase {
    const char* name;
    std::function<std::string()> bytes;  // file content; not called for a missing file
    bool missing;
    std::string check;                   // check_key_file's answer
    std::string load_prefix;             // load_private_key's error ("" = loads), before the path
    std::string load_suffix;             // ... after the path
};

}  // namespace

TEST(KeyFile, CheckAndLoadAnswerEachKindOfFile)
{
    TempDir dir;
    const std::string parse_tail =
        " (it must be the RSA PRIVATE KEY .pem Kalshi gave you when you created the API key, not the public key or "
        "the key id itself)";
    const KeyFileCase cases[] = {
        {"rsa2048 pkcs1", [] { return rsa2048_key().pkcs1; }, false, "", "", ""},
        {"rsa2048 pkcs8", [] { return rsa2048_key().pkcs8; }, false, "", "", ""},
        {"rsa-pss 2048", [] { return rsa_pss2048_pem(); }, false, "", "", ""},
        {"exactly 65536 bytes", [] { return padded_to(rsa2048_key().pkcs8, 65536); }, false, "", "", ""},
        {"65537 bytes", [] { return padded_to(rsa2048_key().pkcs8, 65537); }, false, "", "'",
         "' is far too large to be a private key"},
        {"rsa1024", [] { return rsa1024_pem(); }, false, "", "'",
         "' is an RSA key smaller than 2048 bits; Kalshi keys are 2048+."},
        {"ec p-256", [] { return ec_p256_pem(); }, false, not_kalshi, "'",
         "' is not an RSA key (Kalshi API keys are RSA; this looks like a different kind of key, e.g. Ed25519). "
         "Create a new API key in Kalshi -> Account -> API Keys and save the .pem it downloads."},
        {"ed25519", [] { return ed25519_pem(); }, false, not_kalshi, "'",
         "' is not an RSA key (Kalshi API keys are RSA; this looks like a different kind of key, e.g. Ed25519). "
         "Create a new API key in Kalshi -> Account -> API Keys and save the .pem it downloads."},
        {"public key", [] { return rsa2048_key().public_pem; }, false, not_a_key, "could not parse '", parse_tail},
        {"key id text", [] { return std::string("a952bcbe-ec3b-4b5b-b8f9-11dae589608c\n"); }, false, not_a_key,
         "could not parse '", parse_tail},
        {"pass phrase", [] { return encrypted_rsa2048_pem(); }, false, not_a_key, "could not parse '", parse_tail},
        {"empty", [] { return std::string(); }, false, not_a_key, "'", "' is empty"},
        {"missing", nullptr, true,
         "Couldn't find a file at that location. Use Browse to pick the key file Kalshi downloaded.", "could not open '",
         "' (check the private key path in the Settings tab)"},
    };
    int n = 0;
    for (const KeyFileCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = "case" + std::to_string(++n) + ".pem";
        if (!c.missing)
            write_test_file(path, c.bytes());
        EXPECT_EQ(check_key_file(path), c.check);
        std::string error = "untouched";
        std::optional<Signer> signer = load_private_key(path, error);
        if (c.load_prefix.empty() && c.load_suffix.empty()) {
            EXPECT_TRUE(signer.has_value());
            EXPECT_EQ(error, "untouched");
        } else {
            EXPECT_FALSE(signer.has_value());
            ASSERT_GE(error.size(), c.load_prefix.size() + path.size() + c.load_suffix.size()) << error;
            EXPECT_EQ(error.substr(0, c.load_prefix.size() + path.size()), c.load_prefix + path);
            EXPECT_EQ(error.substr(error.size() - c.load_suffix.size()), c.load_suffix);
        }
    }
}

TEST(KeyFile, ParseFailureNamesOpenSslReason)
{
    TempDir dir;
    write_test_file("pub.pem", rsa2048_key().public_pem);
    std::string error;
    EXPECT_FALSE(load_private_key("pub.pem", error));
    // "could not parse 'pub.pem' as a private key: error:...:PEM routines::..."
    EXPECT_EQ(error.rfind("could not parse 'pub.pem' as a private key: error:", 0), 0u) << error;
}

TEST(KeyFile, NotKalshiMessageHasItsLength)
{
    EXPECT_EQ(not_kalshi.size(), 112u);
}

TEST(KeyFile, EndlessFileIsReadOnlyUpToTheLimit)
{
    // A device that never ends: reading it whole would never return (and holds the engine lock).
    EXPECT_EQ(check_key_file("/dev/zero"), not_a_key);
    std::string error;
    EXPECT_FALSE(load_private_key("/dev/zero", error));
    EXPECT_EQ(error, "'/dev/zero' is far too large to be a private key");
}

TEST(KeyFile, PassPhraseKeyNeverPromptsOnATerminal)
{
    // Left to itself OpenSSL asks for the pass phrase on the controlling terminal and waits,
    // which would hang the program with the engine lock held.
    TempDir dir;
    write_test_file("enc.pem", encrypted_rsa2048_pem());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setsid();
        int terminal = posix_openpt(O_RDWR | O_NOCTTY);
        if (terminal < 0 || grantpt(terminal) != 0 || unlockpt(terminal) != 0)
            _exit(2);
        int slave = open(ptsname(terminal), O_RDWR);
        if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0)
            _exit(2);
        std::string error;
        bool refused = check_key_file("enc.pem") == not_a_key && !load_private_key("enc.pem", error);
        _exit(refused ? 0 : 1);
    }
    // The reader's prompt blocks even SIGALRM, so the parent ends a child that is still waiting.
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 400 && done == 0; i++) {
        done = waitpid(pid, &status, WNOHANG);
        if (done == 0)
            usleep(50 * 1000);
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        FAIL() << "the key reader waited on the terminal for a pass phrase";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Signer, SignaturesVerifyWithRsaPss)
{
    TempDir dir;
    struct {
        const char* name;
        std::string pem;
    } keys[] = {
        {"pkcs1", rsa2048_key().pkcs1},
        {"pkcs8", rsa2048_key().pkcs8},
        {"rsa-pss", rsa_pss2048_pem()},
    };
    const std::string texts[] = {"", "1700000000123GET/trade-api/v2/portfolio/balance",
                                 "1700000000123POST/trade-api/v2/portfolio/events/orders",
                                 std::string(5000, 'x') + std::string(1, '\0') + "tail"};
    for (auto& k : keys) {
        SCOPED_TRACE(k.name);
        write_test_file("k.pem", k.pem);
        std::string error;
        std::optional<Signer> signer = load_private_key("k.pem", error);
        ASSERT_TRUE(signer) << error;
        std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> verify_key(read_private_key(k.pem), &EVP_PKEY_free);
        for (const std::string& text : texts) {
            std::string sig = signer->sign(text);
            EXPECT_EQ(sig.size(), 344u);  // 256 bytes in base64
            EXPECT_TRUE(signer->last_error.empty());
            EXPECT_TRUE(verify_pss(verify_key.get(), text, sig)) << "signature does not verify";
            EXPECT_FALSE(verify_pss(verify_key.get(), text + "!", sig)) << "signature verifies another text";
        }
    }
}

TEST(Signer, SameTextSignsDifferentlyEachTime)
{
    TempDir dir;
    write_test_file("k.pem", rsa2048_key().pkcs8);
    std::string error;
    std::optional<Signer> signer = load_private_key("k.pem", error);
    ASSERT_TRUE(signer);
    std::string a = signer->sign("same"), b = signer->sign("same");
    EXPECT_TRUE(a != b) << "PSS signatures are salted";
    EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, "same", a));
    EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, "same", b));
}

TEST(Signer, MovedFromSignerHasNoKey)
{
    TempDir dir;
    write_test_file("k.pem", rsa2048_key().pkcs8);
    std::string error;
    std::optional<Signer> signer = load_private_key("k.pem", error);
    ASSERT_TRUE(signer);
    Signer moved = std::move(*signer);
    EXPECT_EQ(signer->key, nullptr);
    EXPECT_TRUE(signer->sign("x").empty());
    EXPECT_EQ(signer->last_error, "no key loaded");
    EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, "x", moved.sign("x")));

    Signer assigned;
    assigned = std::move(moved);
    EXPECT_TRUE(moved.sign("x").empty());
    EXPECT_EQ(moved.last_error, "no key loaded");
    EXPECT_TRUE(verify_pss(rsa2048_key().public_pem, "y", assigned.sign("y")));
}

TEST(Base64, EncodesWithPadding)
{
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {std::string("\xff\xfe\x00\x01", 4), "//4AAQ=="},
    };
    for (auto& c : cases)
        EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(c.in.data()), c.in.size()), c.out) << c.in;
    std::string big(1000, 'z');
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char*>(big.data()), big.size()).size(), 1336u);  // 4 * 334
}

TEST(OpenSslErrorText, EmptyQueue)
{
    ERR_clear_error();
    EXPECT_EQ(openssl_error_text(), "unknown OpenSSL error");
}

/*
 * Runs check_for_update against a fake maker server that answers only requests carrying this
 * computer's id, then judges each outcome through update_status, the server's request log and the
 * files left in a temporary folder. The fixture points the global server URL, public key and build
 * number settings at the fake, a fresh signing key and build 48, and puts the saved values back in
 * TearDown. A check asks /v1/version first and goes on to /v1/download only when the offer is
 * newer, well formed and signed over "build|sha256". The later tests cover one check at a time,
 * stopping transfers, the download size limit, base64 in both alphabets, signature checks and file
 * hashing.
 */
#include "services/update_check.h"

#include "common/build_settings.h"
#include "common/files.h"
#include "services/computer_id.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/fake_maker_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_keys.h"
#include "tests/support/update_signing.h"

#include <cctype>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The maker's server as the program meets it: it answers only requests that name the computer.
bool names_this_computer(const RecordedRequest& r, const std::string& path)
{
    // All three must hold: a request without the "m" parameter, or with another id, gets none of
    // the replies that offer registers.
    return r.method == "GET" && r.path == path && r.param("m") == computer_id();
}

// Members are set up in declaration order, so dir exists before exe and download are built from
// dir.path.
struct UpdateCheckTest : ::testing::Test {
    TempDir dir;
    FakeMakerServer maker;
    // The check trusts this key only because SetUp copies its public half into
    // update_public_key_setting.
    UpdateSigningKey key = make_update_signing_key();
    fs::path exe = dir.path / "Veltrano";
    fs::path download = dir.path / "Veltrano.download";
    std::string old_program = "the program now running";
    // Empty until SetUp's loop picks a text whose signature meets the loop's condition.
    std::string new_program;  // build 49's bytes
    // Copied when the fixture is built, before SetUp overwrites the globals, so TearDown can
    // restore them for later tests.
    std::string saved_server = server_url_setting, saved_key = update_public_key_setting;
    int saved_build = build_number_setting;

    void SetUp() override
    {
        server_url_setting = maker.url();
        update_public_key_setting = key.public_base64;
        // With 48 running, an offer of 49 is newer, while 48 and 47 must be turned away without a
        // download.
        build_number_setting = 48;
        // Later read back to show that no check ever rewrites the running program.
        write_test_file(exe, old_program);
        // A program whose signature's base64 holds both "+" and "/", so that the URL-safe
        // alphabet really differs from the standard one.
        for (int i = 0;; i++) {
            // Each i gives different bytes, so a different digest and signature; the message
            // signed is "49|" plus the hex digest, the form the check verifies.
            new_program = "build 49 of the program #" + std::to_string(i);
            std::string sig = base64_text(sign_update(key, "49|" + sha256_hex(new_program)));
            // Without both characters, converting to the URL-safe alphabet could leave the text as
            // it was, and the URL-safe cases would then test nothing.
            if (sig.find('+') != std::string::npos && sig.find('/') != std::string::npos)
                break;
        }
    }
    // Runs even after a failed assertion, so the globals never leak into other tests.
    void TearDown() override
    {
        server_url_setting = saved_server;
        update_public_key_setting = saved_key;
        build_number_setting = saved_build;
    }

    // Clears both earlier replies and recorded requests, so the per-path counts in each table case
    // start from zero; the version reply is always status 200.
    void offer(const std::string& version_body, int download_status, const std::string& download_body)
    {
        maker.log.clear_replies();
        maker.log.clear_requests();
        maker.log.add_reply([](const RecordedRequest& r) { return names_this_computer(r, "/v1/version"); }, 200,
                            version_body);
        maker.log.add_reply([](const RecordedRequest& r) { return names_this_computer(r, "/v1/download"); },
                            download_status, download_body);
    }
};

// Used to build an upper-case hex digest, which the check must not treat as equal to the
// lower-case one it computes.
std::string upper(std::string s)
{
    for (char& c : s)
        c = (char)std::toupper((unsigned char)c);
    return s;
}

}  // namespace

// One table, one check per row; each row states whether the update ends ready, the message, the
// build recorded and whether the download was requested.
TEST_F(UpdateCheckTest, OffersAndTheirOutcomes)
{
    // Lower-case hex of new_program's SHA-256, 64 characters long.
    const std::string digest = sha256_hex(new_program);
    auto sig_of = [&](const std::string& message) { return base64_text(sign_update(key, message)); };
    // build is taken as json so rows can send an integer, a string, a double or a 64-bit number
    // through the same builder.
    auto reply = [&](json build, const std::string& sha, const std::string& sig) {
        return json{{"build", build}, {"sha256", sha}, {"sig", sig}, {"notes", "Faster start|Clearer pill"}}.dump();
    };
    const std::string good_sig = sig_of("49|" + digest);
    // One character short and one too many; each is signed correctly, so only the length makes the
    // check end quietly with no download.
    const std::string short_digest = digest.substr(0, 63), long_digest = digest + "0";
    const std::string sig_msg = "An update was offered but its signature didn't check out - ignored.";
    const std::string failed_msg = "Update download failed - will try again later.";
    const std::string damaged_msg = "Update download was damaged - will try again later.";
    const std::string ready_msg = "Update ready (build 49).";

    // offered_build is 0 only where the reply as a whole is refused (not an object, not JSON, a
    // wrongly typed field, a build too large); a reply that parses keeps its build even when its
    // digest or signature then fails.
    const struct Case {
        const char* name;
        std::string version_body;
        int download_status;
        std::string download_body;
        bool ready;
        // An empty message means update_status reports no text at all.
        std::string message;  // empty: the check ended quietly
        // The build past 32 bits is 4294967345, which is 2^32 + 49, so cutting it to 32 bits would
        // give 49; the table expects 0 and no download instead.
        int32_t offered_build;
        // The upper-case digest row downloads and then fails as damaged: the signature is good
        // over the upper-case text, but the file's lower-case digest does not match it.
        bool downloads;
    } cases[] = {
        {"newer build, good signature and digest", reply(49, digest, good_sig), 200, new_program, true, ready_msg, 49,
         true},
        {"the running build", reply(48, sha256_hex(old_program), sig_of("48|" + sha256_hex(old_program))), 200,
         old_program, false, "", 48, false},
        {"an older build", reply(47, digest, sig_of("47|" + digest)), 200, new_program, false, "", 47, false},
        {"63-character digest", reply(49, short_digest, sig_of("49|" + short_digest)), 200, new_program, false, "", 49,
         false},
        {"65-character digest", reply(49, long_digest, sig_of("49|" + long_digest)), 200, new_program, false, "", 49,
         false},
        {"signature over another build", reply(49, digest, sig_of("50|" + digest)), 200, new_program, false, sig_msg,
         49, false},
        {"signature by another key", reply(49, digest, base64_text(sign_update(make_update_signing_key(), "49|" + digest))),
         200, new_program, false, sig_msg, 49, false},
        {"URL-safe signature without padding", reply(49, digest, url_safe(good_sig, false)), 200, new_program, true,
         ready_msg, 49, true},
        {"URL-safe signature with padding", reply(49, digest, url_safe(good_sig, true)), 200, new_program, true,
         ready_msg, 49, true},
        {"standard signature without padding", reply(49, digest, good_sig.substr(0, good_sig.find('='))), 200,
         new_program, true, ready_msg, 49, true},
        {"signature of 63 bytes", reply(49, digest, base64_text(sign_update(key, "49|" + digest).substr(0, 63))), 200,
         new_program, false, sig_msg, 49, false},
        {"signature that is no base64", reply(49, digest, "not*base64!"), 200, new_program, false, sig_msg, 49, false},
        {"no signature", json{{"build", 49}, {"sha256", digest}}.dump(), 200, new_program, false, sig_msg, 49, false},
        {"upper-case digest", reply(49, upper(digest), sig_of("49|" + upper(digest))), 200, new_program, false,
         damaged_msg, 49, true},
        {"download changed on the way", reply(49, digest, good_sig), 200, new_program + "!", false, damaged_msg, 49,
         true},
        {"download answers 404", reply(49, digest, good_sig), 404, "", false, failed_msg, 49, true},
        {"JSON array reply", "[49]", 200, new_program, false, "", 0, false},
        {"reply that is not JSON", "build 49", 200, new_program, false, "", 0, false},
        {"string build", reply("49", digest, good_sig), 200, new_program, false, "", 0, false},
        {"fractional build", reply(49.0, digest, good_sig), 200, new_program, false, "", 0, false},
        {"build beyond 32 bits", reply(4294967345ull, digest, good_sig), 200, new_program, false, "", 0, false},
        {"notes that are no text", json{{"build", 49}, {"sha256", digest}, {"sig", good_sig}, {"notes", 1}}.dump(), 200,
         new_program, false, "", 0, false},
    };
    // The fixture is shared by every row; the download file is removed at the end of each pass so
    // fs::exists reflects only the current row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        offer(c.version_body, c.download_status, c.download_body);
        // A fresh state per row, so a ready flag or message from one row cannot block or colour
        // the next.
        UpdateState state;
        check_for_update(state, exe);

        UpdateStatus s = update_status(state);
        EXPECT_FALSE(s.busy);
        EXPECT_EQ(s.ready, c.ready);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.offered_build, c.offered_build);
        // Exactly one version request per check, whatever the outcome: there is no retry.
        EXPECT_EQ(maker.log.count("/v1/version"), 1u);
        EXPECT_EQ(maker.log.count("/v1/download"), c.downloads ? 1u : 0u);
        // Only a ready update leaves the file; the 404 and damaged rows must leave nothing behind.
        EXPECT_EQ(fs::exists(download), c.ready);
        if (c.ready) {
            EXPECT_EQ(read_file(download), new_program);
            // The path and digest stay in the state so the install can find the file and hash it
            // again.
            EXPECT_EQ(state.download_path, download);
            EXPECT_EQ(state.download_sha256, digest);
            EXPECT_EQ(s.notes, "Faster start|Clearer pill");
            // Owner-only, and nothing downloaded is a program before it is installed.
            struct stat st;
            ASSERT_EQ(stat(download.c_str(), &st), 0);
            // Mode 0600: readable and writable by the owner only, with no execute bits.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
        // A check never touches the program file.
        EXPECT_EQ(read_file(exe), old_program);
        // The error_code overload keeps removal of an absent file from throwing.
        std::error_code ec;
        fs::remove(download, ec);
    }
}

// The query must be exactly "?m=<computer id>" on both requests, and no User-Agent header may be
// sent.
TEST_F(UpdateCheckTest, RequestsNameTheComputerAndSendNoUserAgent)
{
    offer(signed_offer(key, 49, new_program, "").dump(), 200, new_program);
    UpdateState state;
    check_for_update(state, exe);
    ASSERT_TRUE(update_status(state).ready);
    std::vector<RecordedRequest> seen = maker.log.requests();
    // Two requests in this order: the offer first, then the file it names.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/v1/version?m=" + computer_id());
    EXPECT_EQ(seen[1].target, "/v1/download?m=" + computer_id());
    for (const RecordedRequest& r : seen)
        EXPECT_EQ(r.header("User-Agent"), "") << r.target;
}

// A dangling link to "elsewhere" sits where the download goes; a check that opened the path
// through the link would create that target.
TEST_F(UpdateCheckTest, AFailedDownloadReplacesALeftoverAndTheNextCheckRuns)
{
    // A leftover that others could read, or a link planted in the download's place, is not
    // written through.
    fs::path elsewhere = dir.path / "elsewhere";
    fs::create_symlink(elsewhere, download);
    offer(signed_offer(key, 49, new_program, "").dump(), 404, "");
    UpdateState state;
    check_for_update(state, exe);
    EXPECT_FALSE(fs::exists(elsewhere));
    // symlink_status sees the link itself, so this also fails if a dangling link is left.
    EXPECT_FALSE(fs::exists(fs::symlink_status(download)));
    EXPECT_EQ(update_status(state).message, "Update download failed - will try again later.");

    // The same state is checked again: a failed download leaves nothing that stops the next check.
    offer(signed_offer(key, 49, new_program, "").dump(), 200, new_program);
    check_for_update(state, exe);
    EXPECT_TRUE(update_status(state).ready);
    EXPECT_EQ(read_file(download), new_program);
}

// The program sits in a folder that does not exist, so the download file cannot be created; the
// check stops before it requests /v1/download.
TEST_F(UpdateCheckTest, AFolderThatCannotTakeTheDownload)
{
    offer(signed_offer(key, 49, new_program, "").dump(), 200, new_program);
    UpdateState state;
    check_for_update(state, dir.path / "missing-folder" / "Veltrano");
    EXPECT_EQ(update_status(state).message, "Couldn't save the update (folder is read-only?).");
    EXPECT_FALSE(update_status(state).busy);
    EXPECT_EQ(maker.log.count("/v1/download"), 0u);
}

TEST_F(UpdateCheckTest, AServerThatFailsLeavesTheMessageAsItWas)
{
    // Each status, a redirect among them, ends the check without an offer and leaves the earlier
    // message as it was.
    for (int status : {404, 500, 302}) {
        SCOPED_TRACE(status);
        maker.log.clear_replies();
        // Registered by path alone, unlike offer, so the reply does not depend on the m parameter.
        maker.log.add_reply("/v1/version", status, signed_offer(key, 49, new_program, "").dump());
        UpdateState state;
        state.message = "Update download failed - will try again later.";
        check_for_update(state, exe);
        UpdateStatus s = update_status(state);
        EXPECT_FALSE(s.busy);
        EXPECT_EQ(s.offered_build, 0);
        EXPECT_EQ(s.message, "Update download failed - will try again later.");
    }
    // Nobody listening at all.
    server_url_setting = closed_port_url();
    UpdateState state;
    check_for_update(state, exe);
    EXPECT_FALSE(update_status(state).busy);
    EXPECT_EQ(update_status(state).message, "");
}

TEST_F(UpdateCheckTest, OneCheckAtATime)
{
    offer(signed_offer(key, 49, new_program, "").dump(), 200, new_program);
    // The 0.3 s delay keeps the first check waiting on the server while the second call is made.
    maker.set_delay(0.3);
    UpdateState state;
    std::thread first([&] { check_for_update(state, exe); });
    // Waits until the server has seen the first request, so the second call surely overlaps the
    // first.
    while (maker.log.count("/v1/version") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    check_for_update(state, exe);  // returns at once: the first one runs
    EXPECT_TRUE(update_status(state).busy);
    first.join();
    EXPECT_TRUE(update_status(state).ready);
    // Still one version request: the second call never reached the server.
    EXPECT_EQ(maker.log.count("/v1/version"), 1u);

    // While an update waits to be installed no check starts either.
    maker.set_delay(0);
    // The update ready from the first check stops this one before any request is made.
    check_for_update(state, exe);
    EXPECT_EQ(maker.log.count("/v1/version"), 1u);
    EXPECT_EQ(update_status(state).message, "Update ready (build 49).");
}

// A server that stalls on /v1/version, and a second thread that calls stop_update_transfers once
// the request has arrived.
TEST(UpdateCheckStop, AStoppedTransferEndsTheCheckAtOnce)
{
    // A server that does not answer until the test lets it.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> asked{false};
    FakeHttpServer fake;
    fake.server.Get("/v1/version", [&](const httplib::Request&, httplib::Response& res) {
        asked = true;
        // Waits up to 10 s, so a check that returns in under 3 s was cut off, not answered.
        released.wait_for(std::chrono::seconds(10));
        res.status = 404;
    });
    fake.start();
    std::string saved = server_url_setting;
    server_url_setting = fake.url();
    TempDir dir;
    UpdateState state;
    std::thread stopper([&] {
        while (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop_update_transfers();
    });
    auto start = std::chrono::steady_clock::now();
    check_for_update(state, dir.path / "Veltrano");
    auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // Released only after the stop, so the handler thread can finish and the server can shut down.
    release.set_value();
    // Puts the transfers flag back up after the stop, so later tests in this process can download.
    update_transfers_allowed = true;
    server_url_setting = saved;
    // libcurl looks at the flag about once a second while it waits.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_FALSE(update_status(state).busy);
}

// curl_write_to_file counts bytes in written and refuses any write that would pass
// update_download_limit.
TEST(UpdateDownload, StopsPastTheSizeLimit)
{
    FILE* sink = fopen("/dev/null", "wb");
    ASSERT_TRUE(sink);
    char bytes[16] = {};
    DownloadTarget t;
    t.file = sink;
    // Ten bytes short of the limit, so the next 10-byte write ends exactly at it.
    t.written = update_download_limit - 10;
    EXPECT_EQ(curl_write_to_file(bytes, 1, 10, &t), 10u);  // exactly 512 MiB is kept
    EXPECT_EQ(t.written, 512ull * 1024 * 1024);
    // Returning fewer bytes than were handed over is how a libcurl write callback makes the
    // transfer fail.
    EXPECT_EQ(curl_write_to_file(bytes, 1, 1, &t), 0u);    // one byte more stops the transfer
    fclose(sink);
}

// The server announces a length one byte over the limit but sends only one byte; the check must
// fail and leave no download file.
TEST(UpdateDownload, ADownloadAnnouncedPastTheLimitIsRefusedAndDeleted)
{
    TempDir dir;
    UpdateSigningKey key = make_update_signing_key();
    std::string saved_server = server_url_setting, saved_key = update_public_key_setting;
    FakeHttpServer fake;
    fake.server.Get("/v1/version", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(signed_offer(key, 49, "x", "").dump(), "application/json");
    });
    fake.server.Get("/v1/download", [&](const httplib::Request&, httplib::Response& res) {
        // Announces one byte more than the limit, then sends a little of it.
        res.set_content_provider(update_download_limit + 1, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     // True only for the first call, after writing one byte; any
                                     // later call returns false and ends the response early.
                                     return offset == 0 && sink.write("x", 1);
                                 });
    });
    fake.start();
    server_url_setting = fake.url();
    update_public_key_setting = key.public_base64;
    UpdateState state;
    check_for_update(state, dir.path / "Veltrano");
    EXPECT_EQ(update_status(state).message, "Update download failed - will try again later.");
    EXPECT_FALSE(fs::exists(dir.path / "Veltrano.download"));
    server_url_setting = saved_server;
    update_public_key_setting = saved_key;
}

// Both alphabets decode, with or without padding; a character outside both yields an empty result,
// the same as empty input.
TEST(UpdateSignature, Base64DecodingOfBothAlphabets)
{
    const struct {
        const char* text;
        std::string bytes;
    } cases[] = {
        {"+/8=", "\xfb\xff"},
        {"-_8", "\xfb\xff"},
        {"-_8=", "\xfb\xff"},
        {"YQ==", "a"},
        {"YQ", "a"},
        {"YWJj", "abc"},
        {"", ""},
        {"YQ*=", ""},    // a character outside both alphabets
    };
    for (const auto& c : cases)
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.text;
}

// verify_ed25519 checks against update_public_key_setting: any change to the message, a signature
// of the wrong length, or a key of the wrong size fails.
TEST(UpdateSignature, OnlyTheMakersKeyOverTheExactMessage)
{
    UpdateSigningKey key = make_update_signing_key();
    std::string saved = update_public_key_setting;
    update_public_key_setting = key.public_base64;
    std::string sig = sign_update(key, "49|abc");
    EXPECT_TRUE(verify_ed25519("49|abc", sig));
    EXPECT_FALSE(verify_ed25519("49|abd", sig));
    EXPECT_FALSE(verify_ed25519("49|abc", sig.substr(0, 63)));
    EXPECT_FALSE(verify_ed25519("49|abc", sig + "x"));
    update_public_key_setting = "c2hvcnQ=";  // 5 bytes: no Ed25519 key
    EXPECT_FALSE(verify_ed25519("49|abc", sig));
    update_public_key_setting = saved;
}

// file_sha256_hex must match sha256_hex of the same bytes however the file is read.
TEST(UpdateFiles, Sha256OfAFile)
{
    TempDir dir;
    // printf abc | sha256sum
    write_test_file(dir.path / "abc", "abc");
    EXPECT_EQ(file_sha256_hex(dir.path / "abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // More than one 64 KiB read: the same digest as the whole text at once.
    std::string big(200000, 'q');
    write_test_file(dir.path / "big", big);
    EXPECT_EQ(file_sha256_hex(dir.path / "big"), sha256_hex(big));
    // A missing file gives an empty string rather than an error.
    EXPECT_EQ(file_sha256_hex(dir.path / "missing"), "");
}

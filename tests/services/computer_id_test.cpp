#include "services/computer_id.h"

#include "tests/support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

static void write(const std::filesystem::path& p, const std::string& text)
{
    std::ofstream(p, std::ios::binary) << text;
}

// Expected values from `printf 'vlt-v1:<id>' | sha256sum`, first 32 hex digits.
TEST(ComputerId, HashesThePrefixAndTheMachineId)
{
    EXPECT_EQ(computer_id_of("0123456789abcdef0123456789abcdef"), "828926f1d2331d317738e1e10ebbce41");
    EXPECT_EQ(computer_id_of(""), "1faae82a1be62c921843e84a7017a83f");
}

TEST(ComputerId, ReadsTheFirstUsableMachineIdFile)
{
    std::filesystem::path dir = make_temp_folder();
    write(dir / "empty", "\n");
    write(dir / "long", std::string(128, 'a'));
    write(dir / "good", "0123456789abcdef0123456789abcdef\n");
    std::vector<std::string> paths = {(dir / "missing").string(), (dir / "empty").string(), (dir / "long").string(),
                                      (dir / "good").string()};
    EXPECT_EQ(read_machine_id(paths), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(read_machine_id({(dir / "missing").string(), (dir / "long").string()}), "");
    // Bytes above 0x7F keep their low 7 bits, as the GUID's wide characters do.
    write(dir / "high", "\xC1\xE2");
    EXPECT_EQ(read_machine_id({(dir / "high").string()}), "Ab");
    std::filesystem::remove_all(dir);
}

TEST(ComputerId, IsStableLowerCaseHexOfThirtyTwo)
{
    std::string id = computer_id();
    EXPECT_EQ(id, computer_id());
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(id, computer_id_of(read_machine_id()));
}

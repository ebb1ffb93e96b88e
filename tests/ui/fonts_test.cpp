/*
 * Checks how load_fonts fills the four font slots from the folder named by the global font_folder.
 * With no font files, every slot gets the built-in font. With both faces, each slot gets its own
 * sized face. With only the regular face, that face also serves the bold slots. Each test builds
 * its own ImGui context through FontContext, which also puts font_folder back. That is why
 * font_folder is set only after the context exists, and why load_fonts and Build run before any
 * slot is read.
 */
#include "ui/fonts.h"

#include "tests/support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <imgui.h>

namespace fs = std::filesystem;

// The two tests that read this folder first assert that the face file is there, so a machine
// without it fails with that message rather than with a wrong name.
static const char* const dejavu = "/usr/share/fonts/truetype/dejavu";

// A UI context of its own per test: fonts go into its atlas, no window needed.
struct FontContext {
    ImGuiContext* ctx;
    // Saved when the context is built, before the test changes font_folder, so the destructor can
    // put back the value other tests expect.
    std::string saved_folder = font_folder;
    FontContext() : ctx(ImGui::CreateContext()) {}
    ~FontContext()
    {
        ImGui::DestroyContext(ctx);
        font_folder = saved_folder;
    }
};

static std::string font_name(FontSlot slot)
{
    // A font without config data gives an empty name, so the comparisons below fail instead of
    // dereferencing null.
    return ui_font(slot)->ConfigData ? ui_font(slot)->ConfigData->Name : "";
}

TEST(Fonts, WithoutAnyFontFileEverySlotTakesTheBuiltInFont)
{
    FontContext c;
    font_folder = "/nonexistent/fonts";
    load_fonts();
    ImGuiIO& io = ImGui::GetIO();
    // Font names and sizes exist only once the atlas is built, so every check below comes after
    // Build.
    ASSERT_TRUE(io.Fonts->Build());
    for (FontSlot s : {font_body, font_bold, font_small, font_heading}) {
        ASSERT_NE(ui_font(s), nullptr);
        EXPECT_NE(font_name(s).find("ProggyClean"), std::string::npos) << font_name(s);
    }
    EXPECT_NE(ui_font(font_body), ui_font(font_bold));  // each slot its own copy
    EXPECT_EQ(io.FontDefault, ui_font(font_body));
}

TEST(Fonts, BothFacesGiveFourSizedSlots)
{
    ASSERT_TRUE(fs::exists(fs::path(dejavu) / "DejaVuSans-Bold.ttf")) << "fonts-dejavu-core is not installed";
    FontContext c;
    font_folder = dejavu;
    load_fonts();
    ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
    EXPECT_EQ(font_name(font_body), "DejaVuSans.ttf, 17px");
    EXPECT_EQ(font_name(font_bold), "DejaVuSans-Bold.ttf, 17px");
    EXPECT_EQ(font_name(font_small), "DejaVuSans.ttf, 14px");  // the atlas names sizes as whole pixels
    EXPECT_FLOAT_EQ(ui_font(font_small)->FontSize, 14.5f);
    EXPECT_EQ(font_name(font_heading), "DejaVuSans-Bold.ttf, 22px");
    EXPECT_EQ(ImGui::GetIO().FontDefault, ui_font(font_body));
}

TEST(Fonts, OnlyARegularFaceServesTheBoldSlotsToo)
{
    ASSERT_TRUE(fs::exists(fs::path(dejavu) / "DejaVuSans.ttf")) << "fonts-dejavu-core is not installed";
    fs::path dir = make_temp_folder();
    // Only the regular face is copied, so find_font_files sees no bold file in this folder.
    fs::copy_file(fs::path(dejavu) / "DejaVuSans.ttf", dir / "DejaVuSans.ttf");
    {
        FontContext c;
        font_folder = dir.string();
        load_fonts();
        ASSERT_TRUE(ImGui::GetIO().Fonts->Build());
        EXPECT_EQ(font_name(font_bold), "DejaVuSans.ttf, 17px");
        EXPECT_EQ(font_name(font_heading), "DejaVuSans.ttf, 22px");
    }
    // The folder is removed only after the inner scope has destroyed the context and restored
    // font_folder.
    fs::remove_all(dir);
}

TEST(Fonts, AnUnreadableFaceCountsAsMissing)
{
    fs::path dir = make_temp_folder();
    fs::create_directory(dir / "DejaVuSans.ttf");  // a folder where the file should be
    // A directory carrying the face's file name gives an empty path for both faces, just as a
    // folder without the file does.
    FontFiles f = find_font_files(dir.string());
    EXPECT_TRUE(f.regular.empty());
    EXPECT_TRUE(f.bold.empty());
    fs::remove_all(dir);
}

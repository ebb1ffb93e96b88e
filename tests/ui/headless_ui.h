// A UI context without a window: frames are built, never shown.
#pragma once
#include "ui/fonts.h"

#include <imgui.h>
#include <string>

struct HeadlessUi {
    ImGuiContext* ctx = ImGui::CreateContext();
    HeadlessUi(float width, float height)
    {
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        // The built-in font in every slot of this context's own atlas: slots that another
        // test's context filled would point into an atlas that is gone.
        std::string saved_folder = font_folder;
        font_folder = "/nonexistent/fonts";
        load_fonts();
        font_folder = saved_folder;
        unsigned char* pixels;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessUi() { ImGui::DestroyContext(ctx); }
    HeadlessUi(const HeadlessUi&) = delete;
    HeadlessUi& operator=(const HeadlessUi&) = delete;
};

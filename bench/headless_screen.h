#pragma once
// The screen driven frame by frame in a Dear ImGui context without a window,
// as the benchmarks of the frame's own work drive it: textures made and freed
// through a fake maker that keeps each picture until the frame is over, as
// the real shell keeps its textures until the frame has been presented.

#include <cstdint>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <imgui.h>

#include "screen/update.h"

namespace trovix::bench {

class FakeTextures final : public TextureMaker {
public:
    Texture make_texture(std::string_view, Picture picture) override {
        Texture texture{reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(0x1000 + made_.size())),
                        picture.width, picture.height};
        made_.push_back(std::move(picture));
        return texture;
    }
    std::size_t release() {
        std::size_t count = made_.size();
        made_.clear();
        return count;
    }

private:
    std::vector<Picture> made_;
};

inline void no_blending(const ImDrawList*, const ImDrawCmd*) {}

class HeadlessScreen {
public:
    explicit HeadlessScreen(ImVec2 display_size) {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = display_size;
        io.Fonts->AddFontDefault();
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(1)));
    }
    ~HeadlessScreen() { ImGui::DestroyContext(); }
    HeadlessScreen(const HeadlessScreen&) = delete;
    HeadlessScreen& operator=(const HeadlessScreen&) = delete;

    // One frame, telling `tree` what it drew when one is given; true when it
    // showed one picture and asked for no frame after it.
    bool frame(MyApp& app, AccessibleTree* tree = nullptr) {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        FrameContext context;
        context.textures = &textures_;
        context.premultiplied_blending = no_blending;
        context.accessible = tree;
        ImGui::NewFrame();
        update(app, context);
        ImGui::Render();
        benchmark::DoNotOptimize(ImGui::GetDrawData()->TotalVtxCount);
        return textures_.release() == 1 && !context.repaint_requested;
    }

private:
    FakeTextures textures_;
};

}  // namespace trovix::bench

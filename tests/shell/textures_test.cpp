// The frame's textures over a long session: after every frame's release at
// most the one kept for the next frame is alive, a picture of that size
// refills it in place, each name is deleted exactly once, and the shell's end
// frees what its last frame made. A stand-in GL records what is alive.

#include "shell/textures.h"

#include <cstdint>
#include <set>

#include <gtest/gtest.h>

namespace trovix::shell {
namespace {

struct FakeGl {
    std::set<GLuint> live;
    GLuint next = 1;
    int unknown_deletes = 0;
    int uploads = 0;
    int refills = 0;
    GLsizei last_width = 0, last_height = 0;
};
FakeGl fake;

void get_integerv(GLenum, GLint* value) { *value = 1024; }  // the least OpenGL 3 promises
void gen_textures(GLsizei count, GLuint* names) {
    for (GLsizei i = 0; i < count; ++i) {
        names[i] = fake.next++;
        fake.live.insert(names[i]);
    }
}
void delete_textures(GLsizei count, const GLuint* names) {
    for (GLsizei i = 0; i < count; ++i) {
        if (fake.live.erase(names[i]) == 0) ++fake.unknown_deletes;
    }
}
void bind_texture(GLenum, GLuint) {}
void tex_parameteri(GLenum, GLenum, GLint) {}
void pixel_storei(GLenum, GLint) {}
void tex_image_2d(GLenum, GLint, GLint, GLsizei width, GLsizei height, GLint, GLenum, GLenum, const void*) {
    ++fake.uploads;
    fake.last_width = width;
    fake.last_height = height;
}

void tex_sub_image_2d(GLenum, GLint, GLint, GLint, GLsizei width, GLsizei height, GLenum, GLenum, const void*) {
    ++fake.refills;
    fake.last_width = width;
    fake.last_height = height;
}

GlFunctions fake_functions() {
    GlFunctions gl;
    gl.get_integerv = get_integerv;
    gl.gen_textures = gen_textures;
    gl.delete_textures = delete_textures;
    gl.bind_texture = bind_texture;
    gl.tex_parameteri = tex_parameteri;
    gl.pixel_storei = pixel_storei;
    gl.tex_image_2d = tex_image_2d;
    gl.tex_sub_image_2d = tex_sub_image_2d;
    return gl;
}

Picture picture(std::size_t width, std::size_t height) {
    Picture p{width, height, {}};
    auto pixels = PixelBuffer::allocate_zeroed(width * height * 4);
    if (pixels) p.pixels = std::move(*pixels);
    return p;
}

TEST(FrameTextures, NoneAliveAfterAnyFrame) {
    fake = FakeGl{};
    const GlFunctions gl = fake_functions();
    {
        FrameTextures textures(gl);
        for (int frame = 0; frame < 500; ++frame) {
            // Frames with none, one, or several textures, one of them larger
            // than the largest texture and so reduced first.
            const int count = frame % 4;
            for (int i = 0; i < count; ++i) {
                const std::size_t side = i == 2 && frame % 50 == 3 ? 1500 : 16 + static_cast<std::size_t>(frame % 7);
                Texture t = textures.make_texture("picture", picture(side, side / 2 + 1));
                EXPECT_NE(t.id, nullptr);
                EXPECT_EQ(t.width, side);  // the picture's size, not the reduced one
            }
            // These and, when none of them took it, the one kept from the frame before.
            EXPECT_GE(fake.live.size(), static_cast<std::size_t>(count));
            EXPECT_LE(fake.live.size(), static_cast<std::size_t>(count) + 1);
            EXPECT_LE(fake.last_width, 1024);
            textures.release_frame_textures();
            ASSERT_EQ(fake.live.size(), count == 0 ? 0u : 1u) << "frame " << frame;
            if (frame % 5 == 0) {
                textures.release_kept_texture();
                ASSERT_TRUE(fake.live.empty()) << "frame " << frame;
            }
        }

        // The program ends in the middle of a frame.
        textures.make_texture("last", picture(8, 8));
        EXPECT_EQ(fake.live.size(), 1u);
    }
    EXPECT_TRUE(fake.live.empty());
    EXPECT_EQ(fake.unknown_deletes, 0);
}

// The store of a frame's picture is refilled by the next picture of the same
// size; another size, or a frame without a picture, lets it go.
TEST(FrameTextures, TheNextPictureOfTheSameSizeRefillsTheStore) {
    fake = FakeGl{};
    const GlFunctions gl = fake_functions();
    FrameTextures textures(gl);
    struct Step {
        std::size_t width, height;  // 0 × 0: a frame without a picture
        int uploads, refills;       // counted from the start
        bool same_name;             // the texture of the frame before
    };
    const Step steps[] = {
        {40, 30, 1, 0, false}, {40, 30, 1, 1, true},  {40, 30, 1, 2, true},  {30, 40, 2, 2, false},
        {0, 0, 2, 2, false},   {30, 40, 3, 2, false}, {3000, 20, 4, 2, false}, {3000, 20, 4, 3, true},
    };
    ImTextureID previous = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(testing::Message() << step.width << " x " << step.height);
        ImTextureID id = nullptr;
        if (step.width != 0) id = textures.make_texture("picture", picture(step.width, step.height)).id;
        EXPECT_EQ(fake.uploads, step.uploads);
        EXPECT_EQ(fake.refills, step.refills);
        EXPECT_EQ(id == previous, step.same_name);
        EXPECT_LE(fake.last_width, 1024);
        textures.release_frame_textures();
        EXPECT_LE(fake.live.size(), 1u);
        previous = id;
    }
    EXPECT_EQ(fake.unknown_deletes, 0);
}

TEST(FrameTextures, AnEmptyPictureTakesNoTexture) {
    fake = FakeGl{};
    const GlFunctions gl = fake_functions();
    FrameTextures textures(gl);
    Texture t = textures.make_texture("empty", Picture{});
    EXPECT_EQ(t.id, nullptr);
    EXPECT_TRUE(fake.live.empty());
    EXPECT_EQ(fake.uploads, 0);
    textures.release_frame_textures();
    EXPECT_EQ(fake.unknown_deletes, 0);
}

}  // namespace
}  // namespace trovix::shell

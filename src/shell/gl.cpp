#include "shell/gl.h"

#include <SDL.h>

namespace trovix::shell {
namespace {

template <class Function>
bool look_up(Function& slot, const char* name) {
    slot = reinterpret_cast<Function>(SDL_GL_GetProcAddress(name));
    return slot != nullptr;
}

}  // namespace

bool load_gl_functions(GlFunctions& gl) {
    bool found = true;
    found &= look_up(gl.get_integerv, "glGetIntegerv");
    found &= look_up(gl.get_error, "glGetError");
    found &= look_up(gl.viewport, "glViewport");
    found &= look_up(gl.clear_color, "glClearColor");
    found &= look_up(gl.clear, "glClear");
    found &= look_up(gl.gen_textures, "glGenTextures");
    found &= look_up(gl.delete_textures, "glDeleteTextures");
    found &= look_up(gl.bind_texture, "glBindTexture");
    found &= look_up(gl.tex_parameteri, "glTexParameteri");
    found &= look_up(gl.pixel_storei, "glPixelStorei");
    found &= look_up(gl.tex_image_2d, "glTexImage2D");
    found &= look_up(gl.tex_sub_image_2d, "glTexSubImage2D");
    found &= look_up(gl.blend_func_separate, "glBlendFuncSeparate");
    return found;
}

GlFunctions& gl_functions() {
    static GlFunctions table;
    return table;
}

}  // namespace trovix::shell

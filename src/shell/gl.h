#pragma once
// The few OpenGL entry points the shell calls itself, looked up through SDL
// once the context exists. Dear ImGui's renderer loads its own; going through
// SDL keeps the program free of a link-time dependency on one GL library, so
// the same binary works with GLX on X11 and EGL on Wayland.

#include <SDL_opengl.h>

namespace trovix::shell {

struct GlFunctions {
    decltype(&::glGetIntegerv) get_integerv = nullptr;
    decltype(&::glGetError) get_error = nullptr;
    decltype(&::glViewport) viewport = nullptr;
    decltype(&::glClearColor) clear_color = nullptr;
    decltype(&::glClear) clear = nullptr;
    decltype(&::glGenTextures) gen_textures = nullptr;
    decltype(&::glDeleteTextures) delete_textures = nullptr;
    decltype(&::glBindTexture) bind_texture = nullptr;
    decltype(&::glTexParameteri) tex_parameteri = nullptr;
    decltype(&::glPixelStorei) pixel_storei = nullptr;
    decltype(&::glTexImage2D) tex_image_2d = nullptr;
    decltype(&::glTexSubImage2D) tex_sub_image_2d = nullptr;
    PFNGLBLENDFUNCSEPARATEPROC blend_func_separate = nullptr;
};

// Looks every entry point up in the current context; false when one is missing.
bool load_gl_functions(GlFunctions& gl);

// The process's one table, filled by the shell after the context is made
// current. Draw callbacks are plain function pointers and reach GL through it.
GlFunctions& gl_functions();

}  // namespace trovix::shell

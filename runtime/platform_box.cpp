/*
 * Shows a modal SDL error box that has no parent window.
 */
#include "runtime/platform_box.h"

#include <SDL.h>

void platform_error_box(const char *title, const char *text) {
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, title, text, nullptr);
}

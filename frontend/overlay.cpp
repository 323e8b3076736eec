// The overlay's state, its exchanges with the patch code and the game's
// threads, opening and closing, and which events it takes from the game.
#include <SDL.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "devices/input.h"
#include "devices/platform_sdl.h"
#include "devices/script.h"
#include "frontend/overlay_local.h"

OverlayState ov;

// The panel tile comes from the guest thread. The lock exists from the
// program's start, so no thread ever has to create it.
static pthread_mutex_t tile_lock = PTHREAD_MUTEX_INITIALIZER;
static uint32_t *tile_argb;
static int32_t tile_w, tile_h;
static bool tile_dirty;

// ---- the patch code's side, any thread ----

void platform_open_options(void) { ov.want_open.store(1); }

void platform_notify_change(int bits) { ov.change_bits.fetch_or(bits); }

int platform_take_changes(void) {
    int bits = ov.change_bits.load();
    // A zero word is left alone; a bit raised meanwhile makes the swap fail
    // and is taken with the rest.
    while (bits != 0 && !ov.change_bits.compare_exchange_weak(bits, 0)) {
    }
    return bits;
}

void overlay_set_panel_tile(const uint32_t *argb, int32_t w, int32_t h) {
    if (!argb || w < 1 || h < 1 || w > 256 || h > 256) return;
    size_t n = (size_t)w * (size_t)h;
    uint32_t *copy = (uint32_t *)malloc(n * 4);
    if (!copy) return;
    memcpy(copy, argb, n * 4);
    pthread_mutex_lock(&tile_lock);
    free(tile_argb);
    tile_argb = copy;
    tile_w = w;
    tile_h = h;
    tile_dirty = true;
    pthread_mutex_unlock(&tile_lock);
}

void ov_take_tile(void) {
    pthread_mutex_lock(&tile_lock);
    if (tile_dirty && tile_argb) {
        ui_panel_tile(tile_argb, tile_w, tile_h);
        tile_dirty = false;
    }
    pthread_mutex_unlock(&tile_lock);
}

// ---- opening and closing, main thread ----

void overlay_init(SDL_Window *window, SDL_Renderer *renderer) {
    ov.window = window;
    ov.renderer = renderer;
}

bool ov_attach(void) {
    if (!ui_attached() && ov.window && ov.renderer) ui_attach(ov.window, ov.renderer);
    return ui_attached();
}

// The overlay takes the input from here on (or gives it back): keys and
// buttons the game saw pressed would stay held for it, since their releases
// go to the overlay (or were never sent).
static void release_to_game(void) {
    for (int code = 0; code < 0x200; code++)
        if (input_key_held(code)) input_push_key(code, 0);
    if (mouse_buttons) {
        mouse_buttons = 0;
        input_push_mouse_rel(0, 0, 0);
    }
}

void ov_set_open(bool open) {
    ov.open = open;
    ov.confirm_patch = -1;
    release_to_game();
    if (open) {
        ov_attach();
        ui_reset_input();
    } else if (ui_attached()) {
        ui_reset_input();
        // A shot asked for while open that no overlay frame took: closed, the
        // window shows the game's frame, which is what it gets. Left waiting
        // it would be lost, or taken at some later opening.
        char path[OV_SHOT_PATH];
        if (ui_take_shot(path, sizeof path)) write_shot(path);
    }
    if (ov.window) SDL_ShowCursor(open ? SDL_ENABLE : SDL_DISABLE);
}

bool overlay_is_open(void) {
    int want = 1;
    if (ov.want_open.compare_exchange_strong(want, 0) && !ov.open) ov_set_open(true);
    return ov.open;
}

void overlay_toggle(void) {
    ov.want_open.store(0);
    ov_set_open(!ov.open);
}

void overlay_close(void) {
    ov.want_open.store(0);
    if (ov.open) ov_set_open(false);
}

// ---- events ----

static bool pass_to_ui(const SDL_Event *e) {
    ui_event(e);
    return true;
}

static bool key_down(const SDL_KeyboardEvent &k, const SDL_Event *e) {
    if (k.repeat || !(k.keysym.mod & KMOD_ALT)) return pass_to_ui(e);
    if (k.keysym.scancode == SDL_SCANCODE_O) {
        ov_set_open(false);
        return true;
    }
    if (k.keysym.scancode == SDL_SCANCODE_RETURN && ov.window) {
        platform_set_fullscreen(!(SDL_GetWindowFlags(ov.window) & SDL_WINDOW_FULLSCREEN));
        return true;
    }
    return pass_to_ui(e);
}

bool overlay_event(const SDL_Event *e) {
    if (e->type == SDL_WINDOWEVENT &&
        (e->window.event == SDL_WINDOWEVENT_RESIZED || e->window.event == SDL_WINDOWEVENT_SIZE_CHANGED ||
         e->window.event == SDL_WINDOWEVENT_DISPLAY_CHANGED)) {
        // The main loop follows the size as well.
        if (ui_attached()) ui_event(e);
        return false;
    }
    if (!overlay_is_open()) return false;
    switch (e->type) {
    case SDL_WINDOWEVENT:
        return e->window.event == SDL_WINDOWEVENT_LEAVE && pass_to_ui(e);
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        // Print Screen is the main loop's: it saves the window with the
        // overlay on it.
        if (e->key.keysym.scancode == SDL_SCANCODE_PRINTSCREEN) return false;
        return e->type == SDL_KEYUP ? pass_to_ui(e) : key_down(e->key, e);
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
        return pass_to_ui(e);
    default:
        return false;
    }
}

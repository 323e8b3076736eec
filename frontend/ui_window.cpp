// The toolkit's own window between frames: waiting for events without
// spinning, hiding it while something else has the screen, and its native
// handle for the desktop's dialog programs.
#include <SDL_syswm.h>

#include "frontend/ui_local.h"

int ui_wait(int timeout_ms) {
    int got = 0;
    SDL_Event e;
    // SDL sleeps on the display connection until the time-out.
    if (!SDL_WaitEventTimeout(&e, timeout_ms > 0 ? timeout_ms : 0)) return 0;
    do {
        got |= UI_WAIT_EVENTS;
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE))
            got |= UI_WAIT_CLOSE;
        ui_event(&e);
    } while (SDL_PollEvent(&e));
    return got;
}

void ui_show(bool shown) {
    if (!ui.window) return;
    if (!shown) {
        SDL_HideWindow(ui.window);
        return;
    }
    SDL_ShowWindow(ui.window);
    SDL_RaiseWindow(ui.window);
    // Whatever was held or hovered before belongs to another time.
    ui_reset_input();
}

unsigned long ui_native_window(void) {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!ui.window || !SDL_GetWindowWMInfo(ui.window, &info)) return 0;
#if defined(SDL_VIDEO_DRIVER_X11)
    if (info.subsystem == SDL_SYSWM_X11) return (unsigned long)info.info.x11.window;
#endif
    return 0;
}

int ui_key_from_name(const char *name) { return (int)SDL_GetKeyFromName(name); }

const char *ui_error(void) { return SDL_GetError(); }

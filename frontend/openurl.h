// Shows a web page, file or folder the way the desktop does (the browser,
// the file manager, the text editor) by handing its URL to xdg-open. A
// desktop that refuses is only logged, as a warning "cannot open URL: why".
#ifndef KLB_OPENURL_H
#define KLB_OPENURL_H

// The URL stays below this many bytes.
enum { OPEN_URL_MAX = 4212 };

// False when xdg-open could not start or reported a failure in time; an
// opener still running after the wait counts as done, and a failure it
// reports later is logged then.
bool open_url(const char *url);
// Opens a local file or folder through its percent-encoded file URL; an
// empty or missing path does nothing. A path whose URL would not fit is
// refused rather than cut, since the cut URL would name another file.
bool open_path(const char *path);

// How long a call waits for xdg-open's verdict (1000 ms); for tests.
void open_set_wait_ms(int ms);

#endif

// The platform's modal error box, shown by the fatal path.
#ifndef KLB_PLATFORM_BOX_H
#define KLB_PLATFORM_BOX_H

// Returns when the user has closed the box, or at once when none can be shown.
void platform_error_box(const char *title, const char *text);

#endif

/* Prints an xdg-activation token of the compositor on WAYLAND_DISPLAY, as a launcher
 * (a dock, a terminal) hands one to the program it starts in XDG_ACTIVATION_TOKEN. */

#include <stdio.h>
#include <string.h>

#include <wayland-client.h>

#include "xdg-activation-v1-client-protocol.h"

/* Stays null until the registry announces the interface; main takes null after the roundtrip as
   the compositor lacking it. */
static struct xdg_activation_v1* activation;
/* Room for 511 bytes and the terminating zero. */
static char token[512];
/* Tells a token that arrived from a connection that failed while waiting. */
static int done;

static void global(void* data, struct wl_registry* registry, uint32_t name, const char* interface, uint32_t version) {
    (void)data;
    (void)version;
    if (strcmp(interface, xdg_activation_v1_interface.name) == 0) {
        /* Binds version 1 whatever higher version is offered, as the listener handles only that
           version's event. */
        activation = wl_registry_bind(registry, name, &xdg_activation_v1_interface, 1);
    }
}

static void global_remove(void* data, struct wl_registry* registry, uint32_t name) {
    (void)data;
    (void)registry;
    (void)name;
}

static const struct wl_registry_listener registry_listener = {global, global_remove};

static void token_done(void* data, struct xdg_activation_token_v1* t, const char* value) {
    (void)data;
    (void)t;
    /* Copied because the string belongs to the event and is not valid after the handler returns. */
    snprintf(token, sizeof token, "%s", value);
    done = 1;
}

static const struct xdg_activation_token_v1_listener token_listener = {token_done};

int main(void) {
    struct wl_display* display = wl_display_connect(NULL);
    if (display == NULL) {
        fprintf(stderr, "no Wayland display\n");
        return 1;
    }
    struct wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registry_listener, NULL);
    /* Returns once the globals have been announced, so the check below is conclusive. */
    wl_display_roundtrip(display);
    if (activation == NULL) {
        fprintf(stderr, "the compositor has no xdg_activation_v1\n");
        return 1;
    }
    struct xdg_activation_token_v1* request = xdg_activation_v1_get_activation_token(activation);
    xdg_activation_token_v1_add_listener(request, &token_listener, NULL);
    /* The compositor sends the token only after the commit, so the listener is attached first. */
    xdg_activation_token_v1_commit(request);
    /* Each dispatch blocks until events arrive and returns -1 on a connection error. */
    while (!done && wl_display_dispatch(display) != -1) {
    }
    if (!done) return 1;
    printf("%s\n", token);
    wl_display_disconnect(display);
    return 0;
}

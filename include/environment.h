/* The environment variables by which Vorna's parts speak to each other across an exec: `vorna
 * run` sets them for the program it becomes, and the parts inside the program (the preload
 * layer, the core, the capture client) and the Vulkan loader read them. Names of the system's
 * own (HOME, LD_PRELOAD, XDG_RUNTIME_DIR) are not ours and are written where they are used.
 * Plain C: the core includes it too. */
#ifndef VORNA_ENVIRONMENT_H
#define VORNA_ENVIRONMENT_H

/* The socket path of the recording server that serves this launch chain. */
#define VORNA_ENV_SERVER "VORNA_SERVER"
/* A profile name: ~/.vorna/profiles/NAME is the last configuration file read. */
#define VORNA_ENV_PROFILE "VORNA"
/* "1": start recording at the program's first frame (`vorna run --record`). */
#define VORNA_ENV_RECORD_AT_START "VORNA_RECORD_AT_START"
/* "1": the Vulkan loader enables Vorna's layer; "1" in the second, it leaves the layer out. The
 * layer's manifest is made from these two lines. */
#define VORNA_ENV_VULKAN "VORNA_VULKAN"
#define VORNA_ENV_VULKAN_DISABLE "VORNA_VULKAN_DISABLE"

#endif

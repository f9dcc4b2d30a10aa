/* Stand-in for the Samba ID-mapper module: it only reports its version structure.
   It refers to the debug symbols and rep_snprintf that a Samba host exports, so, like the
   real module, it cannot be loaded into a program that does not export them. */
#include <stddef.h>

#ifndef STRUCTURE_VERSION
#define STRUCTURE_VERSION 2
#endif
#ifndef SAMBA_VERSION
#define SAMBA_VERSION "3.0.28a"
#endif

extern int* DEBUGLEVEL;
extern int* DEBUGLEVEL_CLASS;
extern int* DEBUGLEVEL_CLASS_ISSET;
extern int rep_snprintf(char* buffer, size_t size, const char* format, ...);

struct _IDMapQrxVersionInfo {
  const char* samba_version;
  const char* idmap_version;
  int interface_version;
  int api_major_version;
  int api_minor_version;
};

/* Data references are bound when the module is loaded, even with lazy binding. */
int** const hostDebugLevels[] = {&DEBUGLEVEL, &DEBUGLEVEL_CLASS, &DEBUGLEVEL_CLASS_ISSET};

static char idmapVersion[32];
static struct _IDMapQrxVersionInfo info = {SAMBA_VERSION, idmapVersion, 5, 3, 1};

/* The broken variant exports the function under another name. */
#ifdef WITHOUT_ENTRY_POINT
#define idmap_qrx_get_version_info idmap_qrx_version_info_renamed
#endif
int idmap_qrx_get_version_info(struct _IDMapQrxVersionInfo** out) {
  rep_snprintf(idmapVersion, sizeof idmapVersion, "4.4.3-%d", **hostDebugLevels[0] + 463);
  *out = &info;
  return STRUCTURE_VERSION;
}

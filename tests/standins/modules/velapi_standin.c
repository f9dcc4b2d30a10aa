/* Stand-in for the agent's client API library: it only reports its version. */
#ifndef VELAPI_MAJOR
#define VELAPI_MAJOR 3
#endif
#define VELAPI_MINOR 2

#ifndef WITHOUT_ENTRY_POINT
int qrxGetMajorVersion(void) { return VELAPI_MAJOR; }
#endif
int qrxGetMinorVersion(void) { return VELAPI_MINOR; }

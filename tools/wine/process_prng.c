/* bcryptprimitives.dll for Wine 8, which has none: programs built with Go 1.24 or newer (the real
 * sing-box.exe) take their random bytes from its ProcessPrng, which Windows 10 and later provide,
 * and stop at start ("bcryptprimitives.dll not found") without it. Go loads it from the system
 * folder only: the tests that run sing-box.exe under Wine copy it there where it is missing. Never
 * shipped. */
#include <windows.h>

/* RtlGenRandom, exported by advapi32 under this name. */
BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

__declspec(dllexport) BOOL WINAPI ProcessPrng(PBYTE data, SIZE_T size) {
  while (size > 0) {
    const ULONG chunk = size > 0x10000000 ? 0x10000000 : (ULONG)size;
    if (!SystemFunction036(data, chunk)) return FALSE;
    data += chunk;
    size -= chunk;
  }
  return TRUE;
}

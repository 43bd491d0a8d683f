// Karvessa VPN desktop client. The window, tray and connection engine are not assembled into the
// program yet: for now it reports what it has and what it does not.
#include <cstdio>

int main() {
  std::puts(
      "Karvessa VPN: the configuration core is built; the window, tray and connection engine "
      "are not part of this build yet.");
  return 0;
}

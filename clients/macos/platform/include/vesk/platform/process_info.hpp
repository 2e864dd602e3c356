#pragma once

// The version of the operating system the program runs on. The stand-in plays one fixed
// release of the desktop system; its numbers keep the form major.minor.patch.

namespace vesk::platform {

struct OperatingSystemVersion {
  int majorVersion = 0;
  int minorVersion = 0;
  int patchVersion = 0;
};

OperatingSystemVersion operatingSystemVersion();

}  // namespace vesk::platform

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ferry/base/Ini.h"

// What a configuration (glr_installer.ini) is checked against before it goes out.
struct ConfigCheckSettings {
    std::string serverRoot;               // the official server's root URL, ending in "/"
    std::optional<uint64_t> lastRelease;  // the release number published last, when known
};

// Every problem of the configuration, each naming its section and key ("[Version 1.3] depends: no
// version 1.9 in the configuration"), in the order of the file; empty when it may be published.
// Beyond the installer's own reading, it asks for what the installer takes on trust: every URL
// below the server root or a mirror's, every version selectable by name in the version tree,
// mirror URLs that manifest paths can be appended to.
std::vector<std::string> ConfigProblems(const Ferry::IniData& ini, const ConfigCheckSettings& settings);

// The server root that the configuration's own manifest URLs show, for a configuration kept at
// WWW/ferry/glr_installer.ini: the prefix of a manifest URL whose rest names a file below WWW.
// Empty when none does.
std::string InferServerRoot(const Ferry::IniData& ini, const std::string& configPath);

#pragma once

#include <string>
#include <vector>

#include "ferry/http/ServerRegistry.h"
#include "ferry/manifest/Manifest.h"

// What the ferry tool tells servers it is.
extern const char* const USER_AGENT;

// A temporary directory for downloaded manifests, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string NewFile(const std::string& suffix);

private:
    std::string _path;
    std::vector<std::string> _files;
};

// Reads a manifest from a local file or an http:// or https:// URL (downloaded into `temp`, from
// `servers`); archive paths are relative to `root`.
Ferry::Manifest LoadManifest(const std::string& source, const std::string& root, TempDir& temp,
                             Ferry::ServerRegistry& servers);

#pragma once

#include "ferry/base/ProgressIndicator.h"
#include "ferry/http/Downloader.h"
#include "state/BuildIdentity.h"

// The user agent of every request the installer makes.
constexpr const char* GLR_USER_AGENT = "glr_installer/" GLR_INSTALLER_VERSION;

// What this run of the installer learned about its servers, and the certificates it trusts: one for
// every download and update of the process, made at the first use.
Ferry::ServerRegistry& InstallerServers();

// The downloader of every download the installer's actions start: the installer's user agent, what
// this run learned about its servers and, when an indicator is given, its progress reports.
class Downloader : public Ferry::Downloader {
public:
    explicit Downloader(Ferry::ProgressIndicator* progress = nullptr);
};

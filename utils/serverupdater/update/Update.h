// The update of the main plugin module: fetch the newest release, verify it, install it, and say
// whether a verified module lies at the load command's name.
#pragma once

// What the maker fixes at build time (zubplugin.cpp fills it from build_config.h); the tests fill
// it with their own.
struct UpdateSettings {
    const char* updateHosts;  // "[https://]host[:port][/folder],..." tried in order; module and signature from one host
    const char* addonsDir;    // "cstrike/addons", relative to the server's working directory
    const char* moduleFileName;  // "zubplugin_i486.so": its name in addonsDir and in the signature
    const char* publicKeys;      // comma-separated minisign public keys
    long long timeBudgetMs;      // the whole update
    long long maxModuleBytes;
    long long healthyAfterMs;           // game-frame time after ServerActivate that makes a start healthy
    int failedStartsBeforeRollback;     // failed starts in a row of a release on trial
    const char* pinnedRoots = nullptr;  // PEM: the only authorities for https; null or empty: the system's
    const char* target = nullptr;       // "linux-i686", ...: named in the User-Agent; null: none sent
    long long wallClockSeconds = 0;     // the server's clock (Unix time) at the update's start; 0: unknown
    const char* rollout = nullptr;      // the operator's ZUB_ROLLOUT: front, back, or null for the drawn place
};

// Runs one update; true when the engine may be asked to load the module (a verified one is
// installed). Every outcome but a fresh valid module, or an unchanged one, prints a console line.
// When the module to load is on trial, this start's mark is set for the plugin's callbacks to settle
// (StartTrial.h).
bool runUpdate(const UpdateSettings& settings);

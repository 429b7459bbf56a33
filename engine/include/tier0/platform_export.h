// Symbol export for the engine layer's libraries and the plugin's entry points.
#pragma once

#ifdef _WIN32
#define ZUB_EXPORT_ATTR __declspec(dllexport)
#define ZUB_EXPORT_C extern "C" __declspec(dllexport)
#define ZUB_IMPORT_C extern "C" __declspec(dllimport)
#else
#define ZUB_EXPORT_ATTR __attribute__((visibility("default")))
#define ZUB_EXPORT_C extern "C" __attribute__((visibility("default")))
#define ZUB_IMPORT_C extern "C"
#endif

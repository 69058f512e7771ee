#pragma once
// The library's version as the engine reports it and event reports carry it.

inline constexpr char kLumenSdkVersion[] = "4.4.8";

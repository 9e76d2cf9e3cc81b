// What a view's first page allows, in the conformance table's words: "none",
// "read", "write" (shared read/write) or "copy" (copy-on-write), each with
// an "x" before it when it also allows execution ("execute" alone for a view
// that allows only that); "?" if it cannot be told. One implementation per target, chosen by the build.
#pragma once

#include <string>

std::string protection_of(const void* address);
// How far the mapping that holds `address` reaches from it, in bytes (its
// pages, as the page tables show them), or "free" if no mapping holds it.
std::string extent_of(const void* address);

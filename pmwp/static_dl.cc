// Linked into the static tool in place of dlopen (-Wl,--wrap=dlopen): SQLite
// refers to it only to load extensions, which the stand-in never does, and
// glibc's dlopen in a static program would need glibc's shared libraries at
// run time after all. The name is the one the linker's --wrap looks for.
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" void* __wrap_dlopen(const char* /*file*/, int /*mode*/) {
  return nullptr;
}

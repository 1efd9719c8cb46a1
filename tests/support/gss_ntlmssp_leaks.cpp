// Linked into the test programs that run NTLM through Debian's gss-ntlmssp plug-in, which leaks the digests it
// fetches from OpenSSL on every exchange (its own allocations, outside this project's code). The sanitizers
// unwind every allocation fully here, so the plug-in shows in the leak's stack and only its leaks are
// suppressed: a leak of this project's code, OpenSSL use included, still fails the test.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
extern "C" const char* __lsan_default_suppressions() { return "leak:gssntlmssp.so\n"; }

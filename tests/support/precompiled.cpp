// The translation unit that builds the test executables' shared precompiled header (see
// cmake/KvTesting.cmake); it has no code of its own.

// The one source of the target that compiles the test executables' precompiled header: CMake
// makes the header only for a target that compiles something.

// The source the tests' shared precompiled header is built with; it has no
// code of its own.

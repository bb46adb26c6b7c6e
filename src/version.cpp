// The release this library was built from, as a string that `strings libsvr.so`
// finds ("svr 0.9.0"). Nothing refers to it and nothing exports it.
#ifndef SVR_VERSION
#error "SVR_VERSION is set by the build from the project version"
#endif

__attribute__((used)) static const char svr_version[] = "svr " SVR_VERSION;

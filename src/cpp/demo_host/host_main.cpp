// kestrun-thread-engine-demo: runs kestrun.engine.thread_engine as the main program of
// an embedded Python 3.11, which makes the module run its demonstration.
#include <Python.h>

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char* kModule = "kestrun.engine.thread_engine";
constexpr const char* kMainFlag = "kestrun_thread_engine_run_as_main";

// Our own path, so that Python finds the virtual environment we were installed into.
std::string own_path(const char* argv0) {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return argv0;
    buf[n] = '\0';
    return buf;
}

bool start_python(int argc, char** argv) {
    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;  // our arguments are the program's (sys.argv), not Python's options
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, own_path(argv[0]).c_str());
    if (!PyStatus_Exception(status)) status = PyConfig_SetBytesArgv(&config, argc, argv);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        std::fprintf(stderr, "kestrun-thread-engine-demo: cannot start Python: %s\n",
                     status.err_msg ? status.err_msg : "unknown error");
        return false;
    }
    return true;
}

// The module's file, found the way the import will find it.
std::string module_file() {
    PyObject* util = PyImport_ImportModule("importlib.util");
    PyObject* spec = util ? PyObject_CallMethod(util, "find_spec", "s", kModule) : nullptr;
    Py_XDECREF(util);
    if (!spec) return {};
    std::string path;
    if (spec == Py_None) {
        PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", kModule);
    } else if (PyObject* origin = PyObject_GetAttrString(spec, "origin")) {
        if (const char* text = PyUnicode_Check(origin) ? PyUnicode_AsUTF8(origin) : nullptr) path = text;
        else if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "the engine module has no file");
        Py_DECREF(origin);
    }
    Py_DECREF(spec);
    return path;
}

// Sets the module's main-module flag; the import opens the same library again and sees it.
bool mark_as_main(const std::string& path, void*& handle) {
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    int* flag = handle ? static_cast<int*>(dlsym(handle, kMainFlag)) : nullptr;
    if (!flag) {
        PyErr_Format(PyExc_ImportError, "cannot use %s: %s", path.c_str(), dlerror());
        return false;
    }
    *flag = 1;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!start_python(argc, argv)) return 1;
    int exit_code = 0;
    void* handle = nullptr;
    const std::string path = module_file();
    PyObject* module = nullptr;
    if (!path.empty() && mark_as_main(path, handle)) module = PyImport_ImportModule(kModule);
    if (!module) {
        PyErr_Print();  // the traceback, on standard error
        exit_code = 1;
    }
    Py_XDECREF(module);
    if (Py_FinalizeEx() < 0) exit_code = 120;
    if (handle) dlclose(handle);
    return exit_code;
}

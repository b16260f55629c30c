// A private extension module for the Python tests: it reaches the parts of the call frame that no
// public function exercises yet (conversion rules, the error chain and classes, callbacks,
// releasing the interpreter lock, panics, deprecation warnings). It is built only with
// PYPELVANE_TEST_HOOKS and never installed.
#include "bindings/frame/bind.h"
#include "openpgp/types/openpgp_error.h"

namespace py = pypelvane::py;
namespace nb = nanobind;
using pypelvane::Error;
using pypelvane::Status;

namespace {

std::uint64_t u64(std::uint64_t value) { return value; }

// datetime in, the same instant back as an OpenPGP timestamp (whole seconds).
pypelvane::Result<pypelvane::Timestamp> timestamp(pypelvane::SystemTime value) {
  return pypelvane::Timestamp::from_system_time(value);
}

pypelvane::Result<pypelvane::Duration> timedelta(std::uint64_t value) {
  return pypelvane::Duration::from_std(std::chrono::seconds(static_cast<std::int64_t>(value)));
}

std::string path(py::Path value) { return value.value; }
bool flag(bool value) { return value; }
std::size_t data(std::span<const std::uint8_t> value) { return value.size(); }
std::vector<std::string> strings(std::vector<std::string> values) { return values; }

// Fails with an engine error whose root is `root` (MalformedMessage) with `contexts` added from
// the innermost outwards.
Status fail(std::string root, std::optional<std::vector<std::string>> contexts) {
  Error e = Error::malformed_message(std::move(root));
  for (auto& c : contexts.value_or(std::vector<std::string>{})) {
    e.context(std::move(c));
  }
  return std::unexpected(std::move(e));
}

// Fails with an error of the engine kind named `kind` ("MalformedPacket"), or of the I/O kind
// given by an operating system error number when `kind` is "io".
Status fail_with_kind(std::string kind, std::optional<std::uint64_t> os_error) {
  if (kind == "io") {
    return std::unexpected(Error(pypelvane::IoError::from_errno(static_cast<int>(os_error.value_or(0)))));
  }
  for (int k = 0; k <= static_cast<int>(pypelvane::ErrorKind::ShortKeyID); ++k) {
    const auto candidate = static_cast<pypelvane::ErrorKind>(k);
    if (pypelvane::error_kind_name(candidate) == kind) {
      return std::unexpected(Error(pypelvane::OpenPgpError(candidate, "detail")));
    }
  }
  return std::unexpected(Error(pypelvane::ForeignError{"another component failed: " + kind, nullptr, nullptr}));
}

// Fails with the error of a failed open(2), in the form a file-reading function reports it.
Status open_error(std::uint64_t value) {
  return std::unexpected(Error(pypelvane::IoError::from_errno(static_cast<int>(value))).context("Failed to open input file"));
}

// Calls `value()`; an exception it raises travels through the engine's error type and back.
pypelvane::Result<py::Object> callback(const py::Callable& value, std::optional<std::string> context) {
  PyObject* r = PyObject_CallNoArgs(value.fn.ptr());
  if (r != nullptr) {
    return nb::steal(r);
  }
  Error e = py::fetch_python_error();
  if (context) {
    e.context(*context);
  }
  return std::unexpected(std::move(e));
}

// Runs without the interpreter lock: reports whether it held the lock, and calls `value` after
// taking the lock back.
bool without_gil(const py::Object& value) {
  const bool held = PyGILState_Check() != 0;
  py::Gil gil;
  nb::object r = value();
  return held;
}

void panic() { pypelvane::invariant_failed("deliberate invariant failure"); }

bool deprecated(std::string value) {
  py::warn_deprecated(value.c_str());
  return true;
}

}  // namespace

NB_MODULE(pypelvane_hooks, m) {
  py::adopt_exception_types(nb::module_::import_("pypelvane").ptr());
  py::def<&u64>(m, "u64", {"value"}, "");
  py::def<&timestamp>(m, "timestamp", {"value"}, "");
  py::def<&timedelta>(m, "timedelta", {"value"}, "");
  py::def<&path>(m, "path", {"value"}, "");
  py::def<&flag>(m, "flag", {"value"}, "");
  py::def<&data>(m, "data", {"value"}, "");
  py::def<&strings>(m, "strings", {"values"}, "");
  py::def<&fail>(m, "fail", {"root", "contexts=None"}, "");
  py::def<&fail_with_kind>(m, "fail_with_kind", {"kind", "os_error=0"}, "");
  py::def<&open_error>(m, "open_error", {"value"}, "");
  py::def<&callback>(m, "callback", {"value", "context=None"}, "");
  py::def<&without_gil>(m, "without_gil", {"value"}, "", py::ReleaseGil);
  py::def<&panic>(m, "panic", {}, "");
  py::def<&deprecated>(m, "deprecated", {"value"}, "");
}

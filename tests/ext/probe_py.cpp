// Probe: a small class declared through the binding layer, so that the tests can drive every
// step of the call road (binding, guards, conversions, detaching, failures, new instances); and
// the timing of MStream's decay passes for its benchmark.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/state_file.hpp"
#include "failing_allocation.hpp"
#include "mstream/decay.hpp"
#include "python/binding/binding.hpp"

namespace ondrel::testing {

/// The probe's value: a vector of floats and a counter of updates.
struct Probe {
  /// The last point given to update (or zeros).
  std::vector<float> values;
  /// Updates so far, starting from the constructor's `start`.
  std::uint64_t counter = 0;
};

}  // namespace ondrel::testing

namespace ondrel::binding {
// Registers Probe with the binding layer as a Python class named "Probe"; its description, at the
// end of the file, supplies the method table, the constructor and the repr.
template <>
struct ClassTraits<testing::Probe> {
  static constexpr bool is_class = true;
  static constexpr const char* name = "Probe";
  static TypeDescription description();
};

/// The variant a StrOrBytes was extracted as, which only these tests ask for.
struct StrOrBytesForTesting {
  // Reads the variant straight from the StrOrBytes, so that to_str_or_bytes can tell a str
  // argument from a bytes argument with the same content.
  static StrOrBytes::Kind kind(const StrOrBytes& json) { return json.kind_; }
};
}  // namespace ondrel::binding

namespace ondrel::testing {
namespace {

using namespace binding;

// The constructor takes a required dim and a start that defaults to 0. It has no guard, since no
// instance exists yet while it runs.
constexpr MethodDescription kNew{.name = "__new__",
                                 .parameters = {"dim", {"start", 0}},
                                 .kind = MethodKind::Constructor,
                                 .guard = Guard::None,
                                 .doc = "A class that drives the ondrel binding layer in tests."};

// Converts dim before start, so a bad dim is reported first. A dim of 0 is accepted and gives an
// empty probe, and anything above 1024 raises invalid_argument. Example: Probe(3, start=5) holds
// [0.0, 0.0, 0.0] with counter 5, and its repr is "Probe(dim=3, counter=5)".
Probe make_probe(MethodCall<kNew>& call) {
  const std::uint64_t dim = call.convert("dim", extract_u64);
  const std::uint64_t start = call.convert("start", extract_u64);
  if (dim > 1024) raise(DetectorError::invalid_argument("dim must be <= 1024"));
  return Probe{std::vector<float>(dim, 0.0f), start};
}

// Reports the length of values, which update can change, not the dim given to the constructor.
std::string probe_repr(const Probe& probe) {
  return "Probe(dim=" + std::to_string(probe.values.size()) +
         ", counter=" + std::to_string(probe.counter) + ")";
}

// Binding.

constexpr MethodDescription kOne{.name = "one", .parameters = {"x"}, .doc = "Returns `x`."};
// Returns the very object that was passed, so tests can check by identity that the argument
// reached the method unchanged.
Object one(const Probe&, MethodCall<kOne>& call) { return Object::borrow(call.argument("x")); }

constexpr MethodDescription kThree{
    .name = "three", .parameters = {"a", "b", "c"}, .doc = "Returns (a, b, c)."};
// Returns the three arguments in declaration order, so tests can check how positional and keyword
// arguments are matched to a, b and c.
Object three(const Probe&, MethodCall<kThree>& call) {
  return new_tuple(Object::borrow(call.argument("a")), Object::borrow(call.argument("b")),
                   Object::borrow(call.argument("c")));
}

constexpr MethodDescription kOptional{.name = "optional",
                                      .parameters = {"a", {"b", std::nullopt}, {"c", std::nullopt}},
                                      .doc = "Returns a dict of the given arguments."};
// The dict has a key only for arguments actually given. A parameter left out comes back as a null
// argument and is skipped, while one passed explicitly as None is kept: optional(1, c=None) gives
// {"a": 1, "c": None}.
Object optional(const Probe&, MethodCall<kOptional>& call) {
  Object given = new_dict();
  const auto put = [&](const char* name, PyObject* argument) {
    if (argument != nullptr) dict_set(given.get(), name, Object::borrow(argument));
  };
  put("a", call.argument("a"));
  put("b", call.argument("b"));
  put("c", call.argument("c"));
  return given;
}

// Conversions: each returns what its conversion produced.

#define ONDREL_PROBE_CONVERSION(NAME, PARAMETER) \
  constexpr MethodDescription k_##NAME{.name = #NAME, .parameters = {PARAMETER}};

// Each line defines k_<name>, an instance method with one parameter and the default guard, detach
// rule and empty doc; the parameter names are the ones the detectors' conversions are used for.
ONDREL_PROBE_CONVERSION(to_point, "point")
ONDREL_PROBE_CONVERSION(to_f64_items, "numeric")
ONDREL_PROBE_CONVERSION(to_i64_items, "categorical")
ONDREL_PROBE_CONVERSION(to_u64_items, "missing")
ONDREL_PROBE_CONVERSION(to_u64, "value")
ONDREL_PROBE_CONVERSION(to_optional_u64, "seed")
ONDREL_PROBE_CONVERSION(to_f64, "value")
ONDREL_PROBE_CONVERSION(to_flag, "internal_shingling")
ONDREL_PROBE_CONVERSION(to_text, "state")
ONDREL_PROBE_CONVERSION(to_str_or_bytes, "json")
ONDREL_PROBE_CONVERSION(to_path, "path")
#undef ONDREL_PROBE_CONVERSION

std::vector<float> to_point(const Probe&, MethodCall<k_to_point>& call) {
  return call.convert("point", extract_point);
}
std::vector<double> to_f64_items(const Probe&, MethodCall<k_to_f64_items>& call) {
  return call.convert("numeric", extract_f64_items);
}
// The converted int64 items are rebuilt into a list of Python ints, so tests see exactly the
// values the conversion produced.
Object to_i64_items(const Probe&, MethodCall<k_to_i64_items>& call) {
  const std::vector<std::int64_t> items = call.convert("categorical", extract_i64_items);
  return new_list(items.size(), [&](std::size_t i) { return new_i64(items[i]); });
}
Object to_u64_items(const Probe&, MethodCall<k_to_u64_items>& call) {
  const std::vector<std::uint64_t> items = call.convert("missing", extract_u64_items);
  return new_list(items.size(), [&](std::size_t i) { return new_u64(items[i]); });
}
std::uint64_t to_u64(const Probe&, MethodCall<k_to_u64>& call) {
  return call.convert("value", extract_u64);
}
// extract_optional_u64 maps None to an empty optional, which comes back as None; any other value
// comes back as an int.
Object to_optional_u64(const Probe&, MethodCall<k_to_optional_u64>& call) {
  const std::optional<std::uint64_t> seed = call.convert("seed", extract_optional_u64);
  return seed ? new_u64(*seed) : new_none();
}
double to_f64(const Probe&, MethodCall<k_to_f64>& call) {
  return call.convert("value", extract_f64);
}
bool to_flag(const Probe&, MethodCall<k_to_flag>& call) {
  return call.convert("internal_shingling", extract_flag);
}
std::string to_text(const Probe&, MethodCall<k_to_text>& call) {
  return call.convert("state", extract_text);
}
// Returns (kind, content) with kind "Str" or "Bytes": "ab" gives ("Str", b"ab") and b"ab" gives
// ("Bytes", b"ab"). The same content under two kinds is what the tests tell apart.
Object to_str_or_bytes(const Probe&, MethodCall<k_to_str_or_bytes>& call) {
  const StrOrBytes json = call.convert("json", StrOrBytes::extract);
  return new_tuple(
      new_str(StrOrBytesForTesting::kind(json) == StrOrBytes::Kind::Str ? "Str" : "Bytes"),
      new_bytes(json.content()));
}
// The converted path comes back as bytes, so tests can compare the exact byte string the
// conversion produced.
Object to_path(const Probe&, MethodCall<k_to_path>& call) {
  return new_bytes(call.convert("path", extract_path));
}

// Guards and detaching.

constexpr MethodDescription kUpdate{.name = "update",
                                    .parameters = {"point"},
                                    .guard = Guard::Exclusive,
                                    .detach = Detach::Always,
                                    .doc = "Stores `point` and counts the update."};
// The point is converted while still attached, so a bad argument raises before any work is done.
// The store happens inside run, under the exclusive guard. Because the point is moved in whole, an
// update of a different length changes the probe's dimension.
void update(Probe& probe, MethodCall<kUpdate>& call) {
  PointVector point = call.convert("point", extract_point);
  call.run([&] {
    probe.values = std::move(point);
    ++probe.counter;
  });
}

constexpr MethodDescription kDot{.name = "dot",
                                 .parameters = {"point"},
                                 .guard = Guard::Shared,
                                 .detach = Detach::Always,
                                 .doc = "The dot product of `point` with the stored values."};
// A length differing from the stored values fails with dimension_mismatch(stored, given): a probe
// of 3 values given 2 floats gives dimension_mismatch(3, 2). The products are summed in double,
// not float.
double dot(const Probe& probe, MethodCall<kDot>& call) {
  const PointVector point = call.convert("point", extract_point);
  return call.run([&]() -> Result<double> {
    if (point.size() != probe.values.size()) {
      return fail(DetectorError::dimension_mismatch(probe.values.size(), point.size()));
    }
    double sum = 0.0;
    for (std::size_t i = 0; i < point.size(); ++i) {
      sum += static_cast<double>(point[i]) * static_cast<double>(probe.values[i]);
    }
    return sum;
  });
}

// Sleeps only for 0 < seconds < 60. Zero, negative, NaN or 60 and above return at once, so a test
// cannot hang on a stray value.
void sleep_for_seconds(double seconds) {
  if (seconds > 0.0 && seconds < 60.0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  }
}

constexpr MethodDescription kHoldShared{.name = "hold_shared",
                                        .parameters = {"seconds"},
                                        .guard = Guard::Shared,
                                        .detach = Detach::Always,
                                        .doc = "Holds the shared guard, detached, for a while."};
// Keeps the shared guard held while detached, so a test can show that readers such as dot still
// run concurrently and that update waits.
void hold_shared(const Probe&, MethodCall<kHoldShared>& call) {
  const double seconds = call.convert("seconds", extract_f64);
  call.run([&] { sleep_for_seconds(seconds); });
}

constexpr MethodDescription kHoldExclusive{.name = "hold_exclusive",
                                           .parameters = {"seconds"},
                                           .guard = Guard::Exclusive,
                                           .detach = Detach::Always,
                                           .doc = "Holds the exclusive guard, detached."};
// Keeps the exclusive guard held, so a test can show that every other guarded call on the same
// probe waits until the sleep ends.
void hold_exclusive(Probe&, MethodCall<kHoldExclusive>& call) {
  const double seconds = call.convert("seconds", extract_f64);
  call.run([&] { sleep_for_seconds(seconds); });
}

// The detaching rule: a computation whose expected work grows with the probe's size.

/// A microsecond of work per stored value, so that a probe of one value is short and one of
/// 1024 values is long.
double probe_work(const Probe& probe) { return 1000.0 * static_cast<double>(probe.values.size()); }

// Detach::Long lets the layer decide from the expected work whether to detach. With probe_work, a
// probe of 1 value reports 1000 and a probe of 1024 values reports 1,024,000, which lets tests
// land on either side of that decision.
constexpr MethodDescription kComputedAttached{
    .name = "computed_attached",
    .detach = Detach::Long,
    .work = work_of<&probe_work>(),
    .doc = "Whether the computation ran with the thread attached to the interpreter."};
// PyGILState_Check is nonzero only when the current thread holds the interpreter, so the result
// says whether run detached.
bool computed_attached(const Probe&, Call& call) {
  // Safe without an attached thread: it only reads which thread state is current.
  return call.run([] { return PyGILState_Check() != 0; });
}

constexpr MethodDescription kCounter{.name = "counter", .doc = "Updates so far."};
std::uint64_t counter(const Probe& probe) { return probe.counter; }

constexpr MethodDescription kValues{.name = "values", .doc = "The stored values."};
// Returns a copy of the stored values, so a later update does not change a list already returned.
std::vector<float> values(const Probe& probe) { return probe.values; }

// Failures.

constexpr MethodDescription kFailCheck{.name = "fail_check",
                                       .doc = "Violates an internal invariant on purpose."};
// Fails the check while attached, on the calling thread.
void fail_check(const Probe&) { ONDREL_CHECK(false, "probe invariant violated on purpose"); }

constexpr MethodDescription kFailDetached{.name = "fail_detached",
                                          .detach = Detach::Always,
                                          .doc = "Violates an internal invariant while detached."};
// Fails the check inside run, so the failure has to cross back from the detached computation
// before it can reach Python.
void fail_detached(const Probe&, Call& call) {
  call.run([] { ONDREL_CHECK(false, "probe invariant violated while detached"); });
}

constexpr MethodDescription kRaiseError{.name = "raise_error",
                                        .parameters = {"kind"},
                                        .detach = Detach::Always,
                                        .doc = "Returns the DetectorError of tag `kind`."};
// Tags 0 to 6 each produce one kind of DetectorError, so tests can check how each kind is mapped
// to a Python exception. Any other tag returns an empty Status, and the call succeeds with no
// error.
void raise_error(const Probe&, MethodCall<kRaiseError>& call) {
  const std::uint64_t kind = call.convert("kind", extract_u64);
  call.run([&]() -> Status {
    switch (kind) {
      case 0:
        return fail(DetectorError::invalid_argument("input_dim must be > 0"));
      case 1:
        return fail(DetectorError::dimension_mismatch(4, 3));
      case 2:
        return fail(DetectorError::not_ready());
      case 3:
        return fail(DetectorError::index_out_of_bounds(7));
      case 4:
        return fail(DetectorError::overflow("FeatureSketch epoch overflow"));
      case 5:
        return fail(DetectorError::runtime("failed to serialize forest: x"));
      case 6:
        return fail(DetectorError::io("file name contained an unexpected NUL byte"));
      default:
        return {};
    }
  });
}

constexpr MethodDescription kThrowBadAlloc{.name = "throw_bad_alloc",
                                           .doc = "Fails as an allocation failure."};
// Throws past the Status and Result machinery, so tests see how the layer turns a thrown
// std::bad_alloc into a Python error.
void throw_bad_alloc(const Probe&) { throw std::bad_alloc(); }

constexpr MethodDescription kThrowUnknown{.name = "throw_unknown",
                                          .doc = "Throws an exception the layer does not know."};
// An exception type the layer has no mapping for, which exercises its fallback path.
void throw_unknown(const Probe&) { throw std::runtime_error("not for Python"); }

constexpr MethodDescription kCall{.name = "call",
                                  .parameters = {"function"},
                                  .doc = "Calls `function()` and returns its result."};
// PyObject_CallNoArgs returns null, with the Python error set, when the function raises.
// Object::take hands that null to the layer, so the function's own exception should surface
// unchanged.
Object call_function(const Probe&, MethodCall<kCall>& call) {
  return Object::take(PyObject_CallNoArgs(call.argument("function")));
}

constexpr MethodDescription kNullResult{
    .name = "null_result", .doc = "An interpreter call failed without setting an error."};
// A null result with no Python error set: the layer has to notice that no exception is pending and
// report the failure itself.
Object null_result(const Probe&) { return Object::take(nullptr); }

// Results made while memory runs out.

constexpr MethodDescription kBuildWithoutMemory{
    .name = "build_without_memory",
    .parameters = {"kind"},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc =
        "Builds a result of `kind` (str, bytes, int, float, "
        "list, dict, dict item, tuple or instance) while the interpreter's next allocation "
        "fails, and returns it if that allocation did not come."};
/// `build()` while the interpreter's next allocation fails.
template <class Build>
Object without_memory(Build build) {
  // An armed size of 1 makes the next request of one byte or more fail, and only that one. Leaving
  // scope restores the interpreter's allocators, even when build throws.
  FailingAllocation failing(1);
  return build();
}

// Every input for the chosen kind is made before the allocator is wrapped, so the one failing
// request falls on the result object itself.
Object build_without_memory(MethodCall<kBuildWithoutMemory>& call) {
  const std::string kind = call.convert("kind", extract_text);
  // Objects of the kinds that the interpreter keeps free lists of, held so that the lists are
  // empty and the next object of the kind is allocated (the lists hold far fewer).
  std::vector<Object> held;
  // 4000 objects are kept alive in held, so the free list has none left to hand out and the next
  // object must come from the allocator.
  const auto drain = [&](auto make) {
    for (int i = 0; i < 4000; ++i) held.push_back(make());
  };
  constexpr std::string_view kText = "a result made without memory";
  if (kind == "str") return without_memory([&] { return new_str(kText); });
  if (kind == "bytes") return without_memory([&] { return new_bytes(kText); });
  // 2^63 lies outside the interpreter's cached small ints, so a new int object has to be
  // allocated.
  if (kind == "int") return without_memory([] { return new_u64(std::uint64_t{1} << 63); });
  if (kind == "float") {
    drain([] { return new_float(0.5); });
    return without_memory([] { return new_float(0.25); });
  }
  if (kind == "list") {
    // So that the failing allocation is the list object's own: on free-threaded 3.13 a failed
    // item array of a list object reused from the free list corrupts the heap.
    drain([] { return new_list(0, [](std::size_t) { return new_none(); }); });
    return without_memory([] { return new_float_list(std::vector<double>{1.0, 2.0}); });
  }
  if (kind == "dict") {
    drain(new_dict);
    return without_memory(new_dict);
  }
  // The dict and the value already exist, so the failing request falls inside dict_set, which
  // inserts into the dict. The dict is then moved out as the result.
  if (kind == "dict item") {
    Object dict = new_dict();
    Object value = new_float(0.25);
    return without_memory([&] {
      dict_set(dict.get(), "score", std::move(value));
      return std::move(dict);
    });
  }
  // Both items are built before the allocator is wrapped, so only the tuple's own allocation can
  // fail.
  if (kind == "tuple") {
    drain([] { return new_tuple(new_none(), new_none()); });
    Object first = new_none();
    Object second = new_none();
    return without_memory([&] { return new_tuple(std::move(first), std::move(second)); });
  }
  // Builds a new Python instance around a default Probe, so the failure lands in the layer's
  // instance creation.
  if (kind == "instance") return without_memory([] { return new_instance(Probe{}); });
  // Reached only for a kind matched by none of the tests above.
  raise(DetectorError::invalid_argument("no such kind of result: " + kind));
}

constexpr MethodDescription kInvalidText{
    .name = "invalid_text",
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc = "A str result made from bytes that are no UTF-8."};
// The bytes are not valid UTF-8, so new_str has to fail, and tests see how that failure is
// reported.
Object invalid_text(Call&) { return new_str("\xff"); }

constexpr MethodDescription kCallWithoutMemory{
    .name = "call_without_memory",
    .parameters = {"size", "function"},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc =
        "Calls `function()` while the interpreter's next allocation of at least `size` bytes "
        "fails."};
// Unlike build_without_memory, the threshold comes from the caller, and the wrapping covers
// everything the Python function allocates. A size of 0 arms at 1, since FailingAllocation treats
// 0 as 1.
Object call_without_memory(MethodCall<kCallWithoutMemory>& call) {
  const std::uint64_t size = call.convert("size", extract_u64);
  FailingAllocation failing(size);
  return Object::take(PyObject_CallNoArgs(call.argument("function")));
}

// New instances.

constexpr MethodDescription kCopy{.name = "__copy__", .doc = ""};
// Probe holds only a vector and a counter, so copying the value gives an independent instance.
Probe copy(const Probe& probe) { return probe; }

constexpr MethodDescription kDeepCopy{.name = "__deepcopy__", .parameters = {"memo"}, .doc = ""};
// The memo is not consulted, since a Probe holds no Python objects to share.
Probe deep_copy(const Probe& probe, MethodCall<kDeepCopy>&) { return probe; }

constexpr MethodDescription kFromValues{.name = "from_values",
                                        .parameters = {"values"},
                                        .kind = MethodKind::Static,
                                        .guard = Guard::None,
                                        .doc = "A new probe holding `values`."};
// Starts the counter at 0 and gives the probe the length of the point passed.
Probe from_values(MethodCall<kFromValues>& call) {
  return Probe{call.convert("values", extract_point), 0};
}

// State files.

constexpr MethodDescription kSaveText{.name = "save_text",
                                      .parameters = {"path", "text"},
                                      .doc = "Writes `text` to the file at `path`."};
// The returned Status is turned into a Python error by the layer, so tests reach save_state_file's
// failures, and its flush, through a Python call.
Status save_text(const Probe&, MethodCall<kSaveText>& call) {
  const std::string path = call.convert("path", extract_path);
  const std::string text = call.convert("text", extract_text);
  return save_state_file(path, text);
}

constexpr MethodDescription kLoadText{.name = "load_text",
                                      .parameters = {"path"},
                                      .kind = MethodKind::Static,
                                      .guard = Guard::None,
                                      .doc = "The content of the file at `path`, as text."};
// A load failure is passed on as a Result error. Invalid UTF-8 is decoded with "replace", so a
// damaged file still comes back as text instead of raising.
Result<Object> load_text(MethodCall<kLoadText>& call) {
  const std::string path = call.convert("path", extract_path);
  Result<std::vector<unsigned char>> bytes = load_state_file(path);
  if (!bytes) return fail(std::move(bytes).error());
  return Object::take(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(bytes->data()),
                                           static_cast<Py_ssize_t>(bytes->size()), "replace"));
}

/// The wait before each flush of the state files, in nanoseconds.
std::atomic<std::int64_t> flush_delay_ns{0};

/// A flush that first waits as a slow disk would; a signal ends the wait as it would end a real
/// flush, with EINTR.
int delayed_sync(int fd) {
  // Read on each flush, so a delay changed by delay_flushes applies from the next flush.
  const std::int64_t ns = flush_delay_ns.load();
  // Splits the nanoseconds into seconds and a remainder: 1.5 s stored as 1,500,000,000 ns becomes
  // {1, 500000000}.
  const timespec delay{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // If nanosleep is interrupted, -1 is returned without calling fsync, with errno left as
  // nanosleep set it, as an interrupted real flush would report.
  if (::nanosleep(&delay, nullptr) != 0) return -1;
  return ::fsync(fd);
}

constexpr MethodDescription kDelayFlushes{
    .name = "delay_flushes",
    .parameters = {"seconds"},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc = "Makes every flush of save_text wait `seconds` first (0 restores the plain flush)."};
// The range is checked in negated form so that NaN is refused too.
void delay_flushes(MethodCall<kDelayFlushes>& call) {
  const double seconds = call.convert("seconds", extract_f64);
  if (!(seconds >= 0 && seconds <= 3600)) {
    raise(DetectorError::invalid_argument("a delay from 0 to 3600 seconds"));
  }
  // Stored before the sync hook is installed, so the first delayed flush already sees the new
  // delay.
  flush_delay_ns.store(static_cast<std::int64_t>(seconds * 1e9));
  // Zero seconds removes the hook (nullptr), so save_text flushes directly again.
  ondrel::detail::set_sync_call_for_testing(seconds > 0 ? &delayed_sync : nullptr);
}

// MStream's decay passes, timed for bench/mstream.py.

using mstream::DecayPath;

struct NamedPath {
  const char* name;
  DecayPath path;
};

// Maps each DecayPath to the name Python uses; decay_seconds accepts only these names.
constexpr std::array<NamedPath, 5> kDecayPaths = {{{"plain", DecayPath::Plain},
                                                   {"avx2", DecayPath::Avx2},
                                                   {"avx512", DecayPath::Avx512},
                                                   {"hardware", DecayPath::Hardware},
                                                   {"hardware-avx2", DecayPath::HardwareAvx2}}};

// Returns "?" for a path missing from the table above.
const char* decay_path_name(DecayPath path) {
  for (const NamedPath& named : kDecayPaths) {
    if (named.path == path) return named.name;
  }
  return "?";
}

constexpr MethodDescription kDecayPathsMethod{
    .name = "decay_paths",
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc = "The decay pass MStream runs here and the passes available."};
// Returns (chosen, available): the pass MStream picks on this machine, and every listed pass this
// machine can run.
Object decay_paths(Call&) {
  std::vector<const char*> available;
  for (const NamedPath& named : kDecayPaths) {
    if (mstream::decay_path_available(named.path)) available.push_back(named.name);
  }
  return new_tuple(
      new_str(decay_path_name(mstream::chosen_decay_path())),
      new_list(available.size(), [&](std::size_t i) { return new_str(available[i]); }));
}

constexpr MethodDescription kDecaySeconds{
    .name = "decay_seconds",
    .parameters = {"cells", "factor", "path", "passes"},
    .kind = MethodKind::Static,
    .guard = Guard::None,
    .doc =
        "The fastest of `passes` decays of "
        "a fresh copy of `cells` on `path` (a name from decay_paths), and the fastest of as "
        "many plain multiply loops over it, taking turns, in seconds."};
// An unknown name, or a path this machine cannot run, raises invalid_argument before any timing
// starts.
Object decay_seconds(MethodCall<kDecaySeconds>& call) {
  const std::vector<double> cells = call.convert("cells", extract_f64_items);
  const double factor = call.convert("factor", extract_f64);
  const std::string name = call.convert("path", extract_text);
  const std::uint64_t passes = call.convert("passes", extract_u64);
  const auto named = std::find_if(kDecayPaths.begin(), kDecayPaths.end(),
                                  [&](const NamedPath& n) { return name == n.name; });
  if (named == kDecayPaths.end() || !mstream::decay_path_available(named->path)) {
    raise(DetectorError::invalid_argument("no such decay path here: " + name));
  }
  // A scratch copy that each pass overwrites, so the caller's cells are never decayed.
  std::vector<double> work(cells.size());
  std::array<double, 2> fastest = {std::numeric_limits<double>::infinity(),
                                   std::numeric_limits<double>::infinity()};
  // Passes alternate: even k runs the decay pass and odd k the plain loop, so passes=3 gives k=0,
  // 2, 4 for decay and 1, 3, 5 for the loop. With passes=0 both results stay at infinity.
  for (std::uint64_t k = 0; k < 2 * passes; ++k) {
    // Each pass starts from the original cells. Otherwise repeated multiplication would shrink the
    // values, possibly into slower subnormals, and the two passes would see different inputs. The
    // copy is outside the timed span.
    std::copy(cells.begin(), cells.end(), work.begin());
    const bool loop = k % 2 == 1;
    const auto start = std::chrono::steady_clock::now();
    if (loop) {
      for (double& c : work) c *= factor;
    } else {
      mstream::decay_cells(named->path, work, factor);
    }
    // The products are never read: keep the compiler from dropping them.
    asm volatile("" : : "r"(work.data()) : "memory");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Keeps the minimum per slot: fastest[0] for decay and fastest[1] for the loop, matching the
    // order of the returned tuple.
    fastest[k % 2] = std::min(fastest[k % 2], took.count());
  }
  return new_tuple(new_float(fastest[0]), new_float(fastest[1]));
}

// Entries given Probe as a third argument are the static methods, which take no instance.
PyMethodDef probe_methods[] = {
    method<kOne, &one>(),
    method<kThree, &three>(),
    method<kOptional, &optional>(),
    method<k_to_point, &to_point>(),
    method<k_to_f64_items, &to_f64_items>(),
    method<k_to_i64_items, &to_i64_items>(),
    method<k_to_u64_items, &to_u64_items>(),
    method<k_to_u64, &to_u64>(),
    method<k_to_optional_u64, &to_optional_u64>(),
    method<k_to_f64, &to_f64>(),
    method<k_to_flag, &to_flag>(),
    method<k_to_text, &to_text>(),
    method<k_to_str_or_bytes, &to_str_or_bytes>(),
    method<k_to_path, &to_path>(),
    method<kUpdate, &update>(),
    method<kDot, &dot>(),
    method<kHoldShared, &hold_shared>(),
    method<kHoldExclusive, &hold_exclusive>(),
    method<kComputedAttached, &computed_attached>(),
    method<kCounter, &counter>(),
    method<kValues, &values>(),
    method<kFailCheck, &fail_check>(),
    method<kFailDetached, &fail_detached>(),
    method<kRaiseError, &raise_error>(),
    method<kThrowBadAlloc, &throw_bad_alloc>(),
    method<kThrowUnknown, &throw_unknown>(),
    method<kCall, &call_function>(),
    method<kNullResult, &null_result>(),
    method<kBuildWithoutMemory, &build_without_memory, Probe>(),
    method<kInvalidText, &invalid_text, Probe>(),
    method<kCallWithoutMemory, &call_without_memory, Probe>(),
    method<kCopy, &copy>(),
    method<kDeepCopy, &deep_copy>(),
    method<kFromValues, &from_values>(),
    method<kSaveText, &save_text>(),
    method<kLoadText, &load_text, Probe>(),
    method<kDelayFlushes, &delay_flushes, Probe>(),
    method<kDecayPathsMethod, &decay_paths, Probe>(),
    method<kDecaySeconds, &decay_seconds, Probe>(),
    kEndOfMethods,
};

}  // namespace

// Returns the Python type object that the binding layer builds for Probe.
PyTypeObject* probe_type_object() { return type_object<Probe>(); }

}  // namespace ondrel::testing

ondrel::binding::TypeDescription
ondrel::binding::ClassTraits<ondrel::testing::Probe>::description() {
  // Adds make_probe as __new__ and probe_repr as the repr to the method table, which ClassTraits
  // needs to build the type.
  return {.module_path = "_ondrel_testing",
          .methods = testing::probe_methods,
          .construct = constructor<testing::kNew, &testing::make_probe>(),
          .repr = repr<&testing::probe_repr>()};
}

// The managed face's methods, made from a catalogue row each (catalogue.hpp):
// the row's parameters and the keywords every call takes (timeout, silence,
// and errors where the call returns device output), one binder, the row's
// task, and its result made from the rules' verdict. One row gives the
// blocking method, the asyncio method and, for output that comes in pieces,
// both streams.
#pragma once

#include "shared/binder.hpp"
#include "shared/conversions.hpp"
#include "shared/description.hpp"
#include "shared/errors.hpp"
#include "shared/object_lock.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "client/rules/exit_status.hpp"
#include "client/rules/forward_list.hpp"
#include "client/rules/forward_node.hpp"
#include "client/rules/target_commands.hpp"
#include "client/rules/verdict.hpp"
#include "vessik_native/driver.hpp"
#include "vessik_native/objects.hpp"
#include "vessik_native/typed_errors.hpp"
#include "vessik_native/work.hpp"

namespace vessik::py {

// What a managed call returns.
enum class Output {
    Text,       // the device's output as a str (errors= applies); also as a stream
    Completed,  // run(): a Completed of the output and the exit status
    Targets,    // a list of str, the server's device list
    Reply,      // the server's reply as a str, once the rules find no failure in it
    Tasks,      // the forwards' tasks, a list of str
    Serial,     // the serial of the device waited for
    Nothing,    // None (the object's opening)
};

// Whose method a row makes.
enum class Owner { Client, Device };

// Where a row stands in the catalogue: its object, the specified face's
// method of the same command (none when that face has none), and its stream.
struct Placing {
    Owner owner;
    const char* specified = nullptr;
    const char* stream = nullptr;  // stream_<name>, for output in pieces
};

template <class Start, class... Ts>
struct Managed {
    const char* name;       // the method's name on vessik's Client or Device
    std::string_view wire;  // the command's first words, as the server must know them
    Placing placing;
    std::tuple<Parameter<Ts>...> parameters;
    Output output;
    Verdict (*judge)(std::string_view reply, CallerTexts texts);  // Reply output: what the server said
    std::string_view doc;
    Start start;            // (AsyncHdcClient&, Sinks&, Ts&...) -> Task<Status>
    bool variadic = false;  // the first parameter takes every positional argument
};

template <class Start, class... Ts>
constexpr Managed<Start, Ts...> managed(const char* name, std::string_view wire, Placing placing,
                                        std::tuple<Parameter<Ts>...> parameters, Output output,
                                        Verdict (*judge)(std::string_view, CallerTexts), std::string_view doc,
                                        Start start, bool variadic = false) {
    return {name, wire, placing, parameters, output, judge, doc, start, variadic};
}

// The catalogue's rows, in order: every face's method table is made from it.
template <const auto&... Rows>
struct RowList {};

// Converters of the managed face: values the call owns, for a Work outlives
// the arguments' objects. A parameter left out arrives as null.
PyResult<std::string> to_owned_text(PyObject* object);
PyResult<std::string> to_path(PyObject* object);  // str or os.PathLike of str
PyResult<std::optional<std::string>> to_optional_owned_text(PyObject* object);
PyResult<bool> to_flag_or_false(PyObject* object);
PyResult<std::optional<ForwardNode>> to_forward_node(PyObject* object);

constexpr Parameter<std::string> owned_text(std::string_view name) { return {name, to_owned_text, false, {}}; }
constexpr Parameter<std::string> path(std::string_view name) { return {name, to_path, false, {}}; }
constexpr Parameter<std::optional<std::string>> optional_owned_text(std::string_view name) {
    return {name, to_optional_owned_text, true, {}};
}
constexpr Parameter<bool> keyword_flag(std::string_view name) { return {name, to_flag_or_false, true, {}, true}; }
// Optional only so that a call's values can be made before they are converted; never empty once bound.
constexpr Parameter<std::optional<ForwardNode>> node(std::string_view name) {
    return {name, to_forward_node, false, {}};
}
constexpr Parameter<std::vector<std::string>> paths(std::string_view name) { return {name, nullptr, false, {}}; }

// The keywords every managed call takes, after its row's parameters.
struct CallOptions {
    Limits limits;
    ReplyForm form = ReplyForm::Text;
    bool check = false;
};
PyResult<CallOptions> call_options(const Channel& channel, PyObject* timeout, PyObject* silence, PyObject* errors,
                                   PyObject* check);
// Every positional argument of a variadic parameter, each a path.
PyResult<std::vector<std::string>> to_paths(PyObject* const* args, Py_ssize_t count);

// Results and verdicts, one function per output.
PyResult<PyRef> text_result(Sinks& sinks);
PyResult<PyRef> completed_result(Sinks& sinks, bool check);
PyResult<PyRef> reply_result(const std::string& reply, Verdict verdict);
PyResult<PyRef> tasks_result(const std::string& reply);
// A stream's piece: its first piece may be the server's report of a missing device.
PyResult<PyRef> stream_piece(PyRef piece, bool first);
// "name('first text argument')", for messages.
std::string call_name(std::string_view method, const std::string* first_text);
// The raw docstring: "name($self, a, *, timeout=None, ...)\n--\n\n" and the row's text.
std::string managed_docstring(const char* name, std::span<const std::string_view> names, std::size_t required,
                              std::size_t positional, bool variadic, std::string_view variadic_name,
                              std::string_view doc);

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// PyMethodDef stores every C function as PyCFunction; the flags tell CPython the real one.
inline PyCFunction as_fast_function(FastFunction function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Stores a reply's text where the Work's result is made from.
Task<Status> into_reply(Task<Result<std::string>> reply, std::string& out);

namespace detail {

template <class T>
void add_caller_text(std::vector<std::string_view>& texts, const T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        texts.push_back(value);
    else if constexpr (std::is_same_v<T, std::vector<std::string>>)
        texts.insert(texts.end(), value.begin(), value.end());
}

template <class T>
const std::string* first_text_of(const T& value) {
    if constexpr (std::is_same_v<T, std::string>)
        return &value;
    else if constexpr (std::is_same_v<T, std::optional<std::string>>)
        return value ? &*value : nullptr;
    else
        return nullptr;
}

}  // namespace detail

template <class T>
T value_of(const Parameter<T>&);

// One call of row `R` with its converted arguments.
template <const auto& R>
class CommandWork final : public Work {
public:
    using Values =
        decltype(std::apply([](const auto&... p) { return std::tuple<decltype(value_of(p))...>(); }, R.parameters));

    CommandWork(Values values, const CallOptions& options) : values_(std::move(values)), check_(options.check) {
        sinks.form = options.form;
        if constexpr (R.output == Output::Completed) sinks.status_key = status_token_key();
    }

    Task<Status> make_task(AsyncHdcClient& client) override {
        return std::apply([&](auto&... values) { return R.start(client, sinks, values...); }, values_);
    }

    PyResult<PyRef> result() override {
        if constexpr (R.output == Output::Text)
            return text_result(sinks);
        else if constexpr (R.output == Output::Completed)
            return completed_result(sinks, check_);
        else if constexpr (R.output == Output::Targets)
            return sinks.targets.take();
        else if constexpr (R.output == Output::Reply)
            return reply_result(sinks.reply, R.judge(sinks.reply, caller_texts()));
        else if constexpr (R.output == Output::Tasks)
            return tasks_result(sinks.reply);
        else if constexpr (R.output == Output::Serial)
            return new_str(sinks.reply);
        else
            return PyRef::borrow(Py_None);
    }

    std::string describe() const override {
        const std::string* first = nullptr;
        std::apply([&](const auto&... values) { ((first = first ? first : detail::first_text_of(values)), ...); },
                   values_);
        return call_name(R.name, first);
    }

private:
    std::vector<std::string_view> caller_texts() const {
        std::vector<std::string_view> texts;
        std::apply([&](const auto&... values) { (detail::add_caller_text(texts, values), ...); }, values_);
        return texts;
    }

    Values values_;
    bool check_;
};

// The methods made from row `R`.
template <const auto& R>
class ManagedMethod {
    static constexpr std::size_t ROW = std::tuple_size_v<std::remove_cvref_t<decltype(R.parameters)>>;
    // A variadic first parameter is bound apart, from the positional arguments.
    static constexpr std::size_t SKIP = R.variadic ? 1 : 0;
    static constexpr bool TEXT = R.output == Output::Text || R.output == Output::Completed;
    static constexpr bool CHECK = R.output == Output::Completed;
    static constexpr std::size_t COUNT = ROW - SKIP + 2 + (TEXT ? 1 : 0) + (CHECK ? 1 : 0);
    static_assert(COUNT <= MAX_PARAMETERS);

    static constexpr auto ROW_NAMES =
        std::apply([](const auto&... p) { return std::array<std::string_view, ROW>{p.name...}; }, R.parameters);
    static constexpr auto ROW_OPTIONAL =
        std::apply([](const auto&... p) { return std::array<bool, ROW>{p.optional...}; }, R.parameters);

    static constexpr auto NAMES = [] {
        std::array<std::string_view, COUNT> names{};
        std::size_t n = 0;
        for (std::size_t i = SKIP; i < ROW; ++i) names[n++] = ROW_NAMES[i];
        names[n++] = "timeout";
        names[n++] = "silence";
        if (TEXT) names[n++] = "errors";
        if (CHECK) names[n++] = "check";
        return names;
    }();

    static constexpr std::size_t REQUIRED = [] {
        std::size_t required = 0;
        for (std::size_t i = SKIP; i < ROW && !ROW_OPTIONAL[i]; ++i) ++required;
        return required;
    }();

    static constexpr auto ROW_KEYWORD_ONLY =
        std::apply([](const auto&... p) { return std::array<bool, ROW>{p.keyword_only...}; }, R.parameters);
    // The parameters that may come by position: those before the first keyword-only one.
    static constexpr std::size_t POSITIONAL = [] {
        std::size_t positional = 0;
        for (std::size_t i = SKIP; i < ROW && !ROW_KEYWORD_ONLY[i]; ++i) ++positional;
        return positional;
    }();
    static_assert(std::ranges::all_of(ROW_KEYWORD_ONLY.begin() + SKIP + POSITIONAL, ROW_KEYWORD_ONLY.end(),
                                      std::identity{}));

    static inline std::array<PyObject*, COUNT> interned_{};

    struct Bound {
        typename CommandWork<R>::Values values;
        CallOptions options;
    };

    template <std::size_t... I>
    static std::optional<PyError> convert_row([[maybe_unused]] typename CommandWork<R>::Values& values,
                                              [[maybe_unused]] const BoundArguments& bound, std::index_sequence<I...>) {
        std::optional<PyError> failure;
        // The fold stops at the first failure; a variadic first parameter is already converted.
        static_cast<void>((((I < SKIP) || detail::convert_into(std::get<I>(values), std::get<I>(R.parameters),
                                                               bound[I - SKIP], failure)) &&
                           ...));
        return failure;
    }

    static PyResult<Bound> bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                std::string_view owner) {
        Bound out{};
        const Signature signature{R.name, NAMES, interned_, REQUIRED, POSITIONAL, owner, false};
        PyObject* const* rest = args;
        Py_ssize_t rest_count = nargs;
        if constexpr (R.variadic) {
            auto variadic = to_paths(args, nargs);
            if (!variadic) return std::move(variadic).error();
            std::get<0>(out.values) = std::move(variadic).value();
            rest = args + nargs;  // the keywords' values follow the positional arguments
            rest_count = 0;
        }
        auto bound = bind_fast_call(signature, rest, rest_count, kwnames);
        if (!bound) return std::move(bound).error();
        if (auto failed = convert_row(out.values, *bound, std::make_index_sequence<ROW>{})) return std::move(*failed);
        constexpr std::size_t at = ROW - SKIP;
        auto options = call_options(channel_of(self), (*bound)[at], (*bound)[at + 1], TEXT ? (*bound)[at + 2] : nullptr,
                                    CHECK ? (*bound)[at + 3] : nullptr);
        if (!options) return std::move(options).error();
        out.options = *options;
        return out;
    }

    template <class Make>
    static PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Make make) {
        return entry_point([&]() -> PyResult<PyRef> {
            // The object's state is its lock's, let go while the call waits.
            ObjectLock lock(self);
            auto bound = bind(self, args, nargs, kwnames, owner_name(self));
            if (!bound) return std::move(bound).error();
            return make(*bound);
        });
    }

    static std::unique_ptr<Work> heap_work(Bound& bound) {
        return std::make_unique<CommandWork<R>>(std::move(bound.values), bound.options);
    }

public:
    static PyObject* blocking(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return entry(self, args, nargs, kwnames, [&](Bound& bound) -> PyResult<PyRef> {
            CommandWork<R> work(std::move(bound.values), bound.options);
            return run_blocking(channel_of(self), work, bound.options.limits);
        });
    }

    static PyObject* awaitable(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return entry(self, args, nargs, kwnames,
                     [&](Bound& bound) { return new_aio_call(self, heap_work(bound), bound.options.limits); });
    }

    // stream_<name>: the same call, its output in pieces as its replies arrive.
    template <bool Aio>
    static PyObject* stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        static_assert(R.output == Output::Text);
        return entry(self, args, nargs, kwnames,
                     [&](Bound& bound) { return new_stream(self, heap_work(bound), bound.options.limits, Aio); });
    }

    static const char* docstring(const char* name) {
        static const std::string doc = managed_docstring(name, NAMES, REQUIRED, POSITIONAL, R.variadic,
                                                         R.variadic ? ROW_NAMES[0] : std::string_view(), R.doc);
        return doc.c_str();
    }

    template <bool Aio>
    static PyMethodDef definition() {
        return {R.name, as_fast_function(Aio ? awaitable : blocking), METH_FASTCALL | METH_KEYWORDS, docstring(R.name)};
    }
    template <bool Aio>
    static PyMethodDef stream_definition(const char* name) {
        return {name, as_fast_function(stream<Aio>), METH_FASTCALL | METH_KEYWORDS, stream_docstring(name)};
    }
    static const char* stream_docstring(const char* name) {
        static const std::string doc = managed_docstring(name, NAMES, REQUIRED, POSITIONAL, false, {},
                                                         "The same output in pieces, as its replies arrive.");
        return doc.c_str();
    }
};

}  // namespace vessik::py

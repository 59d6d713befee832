/*
 * Checks the arguments Python gives for reading access logs, parses blocks of bytes behind a lock,
 * and moves the resulting columns into sketches. A batch takes one of two ways: feed_batch() adds
 * it to sketches that Python owns, holding the GIL, while PyLogPart adds it to copies of its own,
 * inside the parser's callback and, for whole blocks, without the GIL. Both ways end in
 * logs::ingest_with_endpoints. Locks are taken in one order, the parser's and then the part's.
 * After the last block finish() must be called, or a last line without a line end stays out of the
 * counts.
 */
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <ddsketch.hpp>
#include <limits>
#include <logs/filters.hpp>
#include <logs/ingest.hpp>
#include <logs/mapped_window.hpp>
#include <logs/parser.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stream_log.hpp>
#include <string>
#include <timeline.hpp>
#include <top_k.hpp>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lifecycle.hpp"
#include "native_registration.hpp"

namespace py = pybind11;

namespace tallyloom::ext {
namespace {

using logs::LogBatch;
using logs::LogParser;
using logs::ParserOptions;

// The names of the fields to read, each empty for its role's defaults.
struct FieldArgs {
    // These are filled by position from the Python arguments, and since they are all strings, two
    // swapped ones would still compile.
    std::string latency;
    std::string key;
    std::string client;
    std::string status;
    std::string time;
    std::string method;
    std::string path;
};

// Moves the names into logs::FieldNames by position, with `unit` fourth, between the client and
// the status. The order here has to follow that type's; the compiler would not notice two
// exchanged strings.
logs::FieldNames fields_of(FieldArgs args, double unit) {
    // A key name excludes both of the others: "route" with a path name "uri" is refused, while
    // "route" alone, or a method name alone, passes. Both the parser's constructor and
    // detect_log_format come through here, so they refuse the same combinations.
    if (!args.key.empty() && (!args.method.empty() || !args.path.empty())) {
        throw py::value_error(
            "LogParser: key_field names the whole key; give it or method_field and path_field, "
            "not both");
    }
    return {std::move(args.latency), std::move(args.key),
            std::move(args.client),  unit,
            std::move(args.status),  std::move(args.time),
            std::move(args.method),  std::move(args.path)};
}

// Covers the scalar options and the field names. The filter, key_by_host and the panels are left
// at their defaults, for the constructor binding to set afterwards.
ParserOptions options_of(double unit, bool keep_query, FieldArgs fields, std::size_t key_texts,
                         std::size_t max_line_bytes, bool strict) {
    // The comparison is negated rather than written as `unit < 0.0` so that NaN, which compares
    // false with everything, is refused too; isfinite() then stops infinity.
    if (!(unit >= 0.0) || !std::isfinite(unit)) {
        throw py::value_error("LogParser: unit must be a finite number of seconds, or 0");
    }
    // The message writes the lower limit out as 200, so it has to be edited along with
    // LogBatch::kBadLineBytes, as does the description of bad_lines.
    if (key_texts == 0 || max_line_bytes < LogBatch::kBadLineBytes) {
        throw py::value_error("LogParser: key_texts must be positive and max_line_bytes >= 200");
    }
    ParserOptions options;
    options.fields = fields_of(std::move(fields), unit);
    options.keep_query = keep_query;
    options.key_texts = key_texts;
    options.max_line_bytes = max_line_bytes;
    options.strict = strict;
    return options;
}

// An unknown name becomes a ValueError listing the names that would do, so the dereference at the
// end is reached with a value present.
logs::Format format_of(const std::string& name) {
    const auto format = logs::format_named(name);
    if (!format) {
        throw py::value_error("LogParser: format must be " + logs::format_names_listed() +
                              ", not " + name);
    }
    return *format;
}

// A list argument that may be None, and a network as (address, prefix bits).
template <typename Item>
using Listed = std::optional<std::vector<Item>>;
using Network = std::pair<std::string, unsigned>;

// The filter of LogParser's arguments; each is checked whole before the parser is made.
logs::LineFilter filter_of(double since, double until, const std::vector<int>& statuses,
                           const std::vector<std::string>& methods,
                           const std::vector<std::string>& paths,
                           const std::vector<Network>& clients, bool exclude_bots) {
    // An empty range is refused as well as a reversed one: since 100 with until 100 throws,
    // because until itself is outside the range. The defaults of minus and plus infinity pass.
    if (std::isnan(since) || std::isnan(until) || !(since < until)) {
        throw py::value_error("LogParser: since must come before until");
    }
    logs::LineFilter filter;
    filter.since = since;
    filter.until = until;
    // The range is tested before the cast, so a negative code cannot turn into a huge index. The
    // set is indexed by the code itself (404 sets entry 404), unlike LogBatch.status_codes, where
    // entry 0 stands for code 100.
    for (const int code : statuses) {
        if (code < 100 || code > 599) {
            throw py::value_error("LogParser: a status code must be in [100, 599], not " +
                                  std::to_string(code));
        }
        filter.statuses.set(static_cast<std::size_t>(code));
    }
    for (const std::string& method : methods) {
        std::string upper = method;
        // Changes the letters a to z and leaves every other byte alone, whatever the locale: "get"
        // becomes "GET" and "M-Search" becomes "M-SEARCH".
        for (char& c : upper) c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
        filter.methods.push_back(std::move(upper));
    }
    filter.paths = paths;
    for (const auto& [address, prefix] : clients) {
        const auto bytes = logs::address_bytes(address);
        // An IPv4 network's prefix counts from the mapped form's 96 leading bits.
        const bool v4 = address.find(':') == std::string::npos;
        if (!bytes || prefix > (v4 ? 32U : 128U)) {
            throw py::value_error("LogParser: not a network: " + address + "/" +
                                  std::to_string(prefix));
        }
        filter.clients.push_back({*bytes, v4 ? prefix + 96 : prefix});
    }
    filter.exclude_bots = exclude_bots;
    return filter;
}

// The panels named, as feed_panels takes their rankings.
logs::PanelSet panel_set(const std::vector<std::string>& names) {
    // The position of a name is cast to logs::Panel below, so the names must keep that enum's
    // order. A panel added there needs its name here: the array has kPanels entries, and one left
    // out would be an empty name at the end that "" matches.
    constexpr std::array<std::string_view, logs::kPanels> kNames = {
        "clients", "user_agents", "referrers", "hosts", "errors_by_path"};
    // Each name sets one bit, so a repeated name changes nothing, and no names at all give 0.
    logs::PanelSet set = 0;
    for (const std::string& name : names) {
        const auto* found = std::find(kNames.begin(), kNames.end(), name);
        if (found == kNames.end()) throw py::value_error("LogParser: no panel " + name);
        set |= logs::panel_bit(static_cast<logs::Panel>(found - kNames.begin()));
    }
    return set;
}

// Iterating may run Python code, so the GIL must be held and the parser's lock must not be. A key
// that does not fit in 64 unsigned bits raises; in retain_texts that happens before any text is
// forgotten. Duplicates collapse into one entry.
std::unordered_set<std::uint64_t> key_set(const py::iterable& keys) {
    std::unordered_set<std::uint64_t> set;
    for (const py::handle key : keys) set.insert(key.cast<std::uint64_t>());
    return set;
}

// A parser for Python: blocks in, LogBatch columns out. feed() parses without the GIL, so every
// use of the parser takes its lock: threads sharing one take turns, as with the sketches. The
// GIL is never waited for while the lock is held, so the two cannot deadlock.
class PyLogParser {
public:
    // The names are resolved once, from the same options the parser gets, for the two formats that
    // find fields by name. For other formats the lists stay empty, and field_names() then gives an
    // empty dict.
    PyLogParser(logs::Format format, const ParserOptions& options) : parser_(format, options) {
        if (format == logs::Format::json || format == logs::Format::csv) {
            field_names_ = logs::names_by_role(options.fields);
        }
    }

    // The plain form for callers that want just the columns; the callback does nothing.
    LogBatch feed(const py::buffer& block) {
        return feed_then(block, [](const LogBatch&) {});
    }

    // The batch of `block`, which `then` takes before the GIL is held again.
    template <typename Then>
    LogBatch feed_then(const py::buffer& block, Then&& then) {
        // Declared outside the inner scope on purpose: the view keeps the block's memory in place
        // while the GIL is released, and giving the buffer back needs the GIL, which is held again
        // by the time this destructor runs.
        const py::buffer_info view = block.request();
        // view.size counts items, so it equals the number of bytes just when an item is one byte.
        // A block of 100 eight-byte items would otherwise be read for its first 100 bytes out of
        // 800.
        if (view.ndim > 1 || view.itemsize != 1) {
            throw py::type_error("LogParser.feed takes bytes or a one-dimensional byte buffer");
        }
        LogBatch batch;
        {
            // The order of these two declarations matters. Destructors run in reverse, so the lock
            // is let go before the GIL is asked for. The other way round, this thread could wait
            // for the GIL while holding the lock, and a thread in with_parser() could hold the GIL
            // while waiting for that lock.
            const py::gil_scoped_release unlocked;
            const std::scoped_lock guard(lock_);
            // The block may be a file mapping: its bus-error guard holds whatever handler was
            // installed since.
            logs::detail::rearm_sigbus_guard();
            parser_.feed(std::string_view(static_cast<const char*>(view.ptr),
                                          static_cast<std::size_t>(view.size)),
                         batch);
            // Runs under the parser's lock and without the GIL, so `then` must not touch a Python
            // object. If it throws, the GIL is taken back on the way out, but the parser has
            // already moved past the block, and feeding the block again would read its lines
            // twice.
            then(batch);
        }
        return batch;
    }

    // Runs `use` on the parser, holding its lock.
    template <typename Use>
    decltype(auto) with_parser(Use&& use) {
        // The caller keeps the GIL while it waits here, which works because feed_then() needs no
        // GIL until it has let go of the lock. A reference returned by `use` would pass through
        // decltype(auto) and outlast the lock, so `use` should return values, as the lambda of
        // key_text does.
        const std::scoped_lock guard(lock_);
        return use(parser_);
    }

    // Ends the input for callers that want just the columns of the last line.
    LogBatch finish() {
        return finish_then([](const LogBatch&) {});
    }

    // Unlike feed_then(), this keeps the GIL, since at most one kept line is left to parse. `then`
    // still runs under the parser's lock, so a part's lock is taken after the parser's here too.
    template <typename Then>
    LogBatch finish_then(Then&& then) {
        LogBatch batch;
        with_parser([&](LogParser& parser) {
            parser.finish(batch);
            then(batch);
        });
        return batch;
    }

    // Role name to its fields, for the formats whose fields have names.
    py::dict field_names() const {
        // Reads without the lock: field_names_ is written in the constructor and nowhere else, so
        // a feed() running in another thread cannot change it.
        py::dict names;
        for (std::size_t role = 0; role < logs::kCountedRoles; ++role) {
            // A role without fields is left out of the dict instead of being shown with an empty
            // list.
            if (field_names_[role].empty()) continue;
            names[py::str(std::string(logs::kCountedRoleNames[role]))] =
                py::cast(field_names_[role]);
        }
        return names;
    }

private:
    // Used under lock_ by every method once it is constructed, because holding the GIL does not
    // keep out a feed() that has released it.
    LogParser parser_;
    std::mutex lock_;
    std::array<std::vector<std::string>, logs::kCountedRoles> field_names_;
};

// The batch into the log, TopK, timeline and the sketches `endpoints` (key hash to DDSketch)
// already has, all or nothing; then the latencies of each key new to the ranking into a sketch
// made by `new_endpoint()`. The sketches are read from the dict itself and held, so that Python
// code run before they take their latencies (new_endpoint(), say) cannot free one.
std::size_t feed_batch(const LogBatch& batch, StreamLog& log, TopK& top, Timeline& timeline,
                       const py::dict& endpoints, const py::object& new_endpoint) {
    // When this vector grows it moves its handles, not the sketches they refer to, so the pointers
    // and references already given out by the two lambdas stay valid until the function returns.
    std::vector<py::object> held;  // keeps each sketch alive while the batch goes in
    const auto find = [&](std::uint64_t key) -> DDSketch* {
        // The result is null both for a missing key and for a failed lookup; the error indicator
        // tells the two apart. A missing key is a normal answer and returns nullptr.
        PyObject* sketch = PyDict_GetItemWithError(endpoints.ptr(), py::int_(key).ptr());
        if (sketch == nullptr) {
            if (PyErr_Occurred() != nullptr) throw py::error_already_set();
            return nullptr;
        }
        // The dict lends its reference, so this takes one of its own. Without it, Python code
        // replacing the entry could free the sketch whose address is returned on the next line.
        held.push_back(py::reinterpret_borrow<py::object>(sketch));
        return &held.back().cast<DDSketch&>();
    };
    // Called for a key that has no sketch yet. The sketch is put into the dict before it has any
    // latencies, and the caller fills it through the returned reference, so the dict and the
    // ingest share one object.
    const auto enter = [&](std::uint64_t key) -> DDSketch& {
        held.push_back(new_endpoint());
        const py::int_ stored(key);
        if (PyDict_SetItem(endpoints.ptr(), stored.ptr(), held.back().ptr()) != 0) {
            throw py::error_already_set();
        }
        return held.back().cast<DDSketch&>();
    };
    // PyLogPart::add() calls the same routine with lambdas over its own map. A change in what
    // `find` and `enter` promise has to be made in both places.
    return logs::ingest_with_endpoints(batch, log, top, timeline, find, enter);
}

// `count` added to the int at `key` of `counts` (0 when absent), through the dict's own calls: a
// block adds to hundreds of keys.
void add_count(const py::dict& counts, const py::int_& key, std::uint64_t count) {
    // The reference is borrowed and stays good until the entry is replaced at the end; the sum
    // below takes its own reference before it runs the addition.
    PyObject* before = PyDict_GetItemWithError(counts.ptr(), key.ptr());
    if (before == nullptr && PyErr_Occurred() != nullptr) throw py::error_already_set();
    // The sum is made with Python ints, which have no upper bound, so a total kept over many
    // blocks cannot wrap at 64 bits. With 700 stored and a count of 50 the entry becomes 750; for
    // an absent key the count is stored as it is.
    py::object sum = py::int_(count);
    if (before != nullptr) sum = py::reinterpret_borrow<py::object>(before) + sum;
    if (PyDict_SetItem(counts.ptr(), key.ptr(), sum.ptr()) != 0) throw py::error_already_set();
}

// Each panel's counts of the batch into its TopK (keys as bytes), in logs::Panel order, then
// the 4xx and 5xx counts of the clients into their own two rankings. Every ranking is checked
// to take its counts before any takes them.
void feed_panels(const LogBatch& batch, const std::vector<TopK*>& tops) {
    // With the five panels this makes seven rankings: 0 to 4 are the panels, 5 is the clients by
    // 4xx responses and 6 the clients by 5xx.
    constexpr std::size_t kRankings = logs::kPanels + 2;
    if (tops.size() != kRankings) {
        throw py::value_error("LogBatch.feed_panels takes " + std::to_string(kRankings) + " TopK");
    }
    // keys[i] and counts[i] grow together in `offer`. add_batch() gets the counts as a bare
    // pointer, so the two lists of a ranking must have the same length.
    std::array<std::vector<KeyView>, kRankings> keys;
    std::array<std::vector<std::int64_t>, kRankings> counts;
    const auto offer = [&](std::size_t ranking, const std::string& text, std::int64_t count) {
        // A zero is dropped so that a client without errors does not enter the error rankings as a
        // key of weight 0.
        if (count == 0) return;
        keys[ranking].push_back({KeyKind::bytes, text});
        counts[ranking].push_back(count);
    };
    for (std::size_t panel = 0; panel < logs::kPanels; ++panel) {
        for (const auto& entry : batch.panels[panel].entries()) {
            offer(panel, entry.text, entry.count);
            // Clients are offered up to three times. One with 10 requests, 2 of them 4xx and none
            // 5xx, gives 10 to its panel's ranking, 2 to ranking 5 and nothing to ranking 6.
            if (panel == static_cast<std::size_t>(logs::Panel::clients)) {
                offer(logs::kPanels, entry.text, entry.client_errors);
                offer(logs::kPanels + 1, entry.text, entry.server_errors);
            }
        }
    }
    // This pass changes nothing, so throwing here leaves all the rankings as they were; adding in
    // the same loop could stop halfway through them.
    for (std::size_t i = 0; i < kRankings; ++i) {
        std::int64_t sum = 0;
        for (const std::int64_t count : counts[i]) sum += count;
        // Written as a subtraction because total() + sum could itself overflow. If kMaxTotal were
        // 100, a total of 95 would accept a sum of 5 and refuse 6.
        if (TopK::kMaxTotal - tops[i]->total() < sum) {
            throw std::overflow_error(messages::kLogSummaryCountOverflow);
        }
    }
    for (std::size_t i = 0; i < kRankings; ++i) tops[i]->add_batch(keys[i], counts[i].data());
}

// The response bytes of the rows with a timestamp, by interval of `width` seconds: index (start
// / width) to bytes.
py::dict bytes_by_interval(const LogBatch& batch, double width) {
    // The negated test refuses NaN along with zero and negative widths, any of which would make
    // the division below meaningless.
    if (!(width > 0.0) || !std::isfinite(width)) {
        throw py::value_error("LogBatch.bytes_by_interval: width must be positive");
    }
    // Holds runs of neighbouring rows, not one entry per interval, so an index may come up again
    // when times go back. With width 60 and 100 bytes at each of the times 59, 60, 61 and 59, the
    // runs are (0, 100), (1, 200), (0, 100), and the dict ends as {0: 200, 1: 200}.
    std::vector<std::pair<std::int64_t, std::uint64_t>> sums;
    // Neighbouring rows mostly share their second: its interval is worked out once.
    double last_time = std::numeric_limits<double>::quiet_NaN();
    // This 0 is not used as an interval: last_time starts as NaN, which differs from every time,
    // so the first row kept works out its own index.
    std::int64_t index = 0;
    for (std::size_t row = 0; row < batch.parsed(); ++row) {
        const double time = batch.timestamp[row];
        // Rows without bytes are skipped along with those without a time, so an interval whose
        // responses were all empty has no entry in the result.
        if (std::isnan(time) || batch.sent[row] == 0) continue;
        if (time != last_time) {
            // Rounds down rather than towards zero, so that times before the epoch get intervals
            // of the same width: with width 60, -30 falls in interval -1, where a plain cast would
            // put it in 0 together with +30.
            index = static_cast<std::int64_t>(std::floor(time / width));
            last_time = time;
        }
        if (sums.empty() || sums.back().first != index) sums.emplace_back(index, 0);
        sums.back().second += batch.sent[row];
    }
    py::dict out;
    // Merges the runs: an index met again adds to its entry. Summing in the vector first keeps the
    // dict calls to one per run instead of one per row.
    for (const auto& [index, bytes] : sums) add_count(out, py::int_(index), bytes);
    return out;
}

// The response bytes of each key the TopK monitors, added to `sums` (key hash to bytes).
void add_endpoint_bytes(const LogBatch& batch, const TopK& top, const py::dict& sums) {
    // Works from the batch's totals per key, so a key costs one lookup however many rows it had.
    // Call it after the batch has gone into the ranking: a key that is new in this batch may not
    // be monitored before that, and its bytes would be passed over.
    for (const logs::KeyCount& entry : batch.key_counts) {
        char bytes[8];
        // The cheap test comes first, so keys that sent nothing do not cost a lookup in the
        // ranking.
        if (entry.bytes == 0 || !top.monitors(integer_key(entry.key, bytes))) continue;
        add_count(sums, py::int_(entry.key), entry.bytes);
    }
}

// Entry i counts code i + 100, so the 500 entries run from 100 to 599, and a 404 is found in entry
// 304.
py::dict nonzero_counts(const std::array<std::uint64_t, 500>& codes) {
    py::dict out;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] != 0) out[py::int_(i + 100)] = codes[i];
    }
    return out;
}

// The sketches one reading thread fills: copies of a summary's, owned here, so that a block is
// parsed and added with the GIL released (no Python code can reach them meanwhile). Each
// endpoint the TopK monitors has its own latency sketch, as in feed_batch. Read back as copies.
class PyLogPart {
public:
    // Copies all four arguments, so later changes to the originals do not reach the part.
    // endpoints_ starts empty even if `top` already monitors keys; their sketches then cover what
    // this part is fed and nothing earlier.
    PyLogPart(const StreamLog& log, const TopK& top, const Timeline& timeline,
              const DDSketch& new_endpoint)
        : log_(log), top_(top), timeline_(timeline), new_endpoint_(new_endpoint) {}

    // (batch, how many of its keys the TopK did not monitor before), as LogBatch.feed.
    py::tuple feed(PyLogParser& parser, const py::buffer& block) {
        // Set by the callback, which feed_then() runs before it returns. Adding inside the
        // callback puts the batch in while the GIL is still released; adding it after feed_then()
        // would make other Python threads wait.
        std::size_t fresh = 0;
        LogBatch batch =
            parser.feed_then(block, [&](const LogBatch& parsed) { fresh = add(parsed); });
        return py::make_tuple(std::move(batch), fresh);
    }

    // The same for the parser's last line, when the input did not end with one.
    py::tuple finish(PyLogParser& parser) {
        // The callback runs with the GIL held here, as finish_then() does not release it. add()
        // works either way because it uses no Python objects.
        std::size_t fresh = 0;
        LogBatch batch = parser.finish_then([&](const LogBatch& parsed) { fresh = add(parsed); });
        return py::make_tuple(std::move(batch), fresh);
    }

    // Asks for as many entries as the ranking holds, which lists them all, and leaves out keys
    // that are not integers: the TopK copied at the start may have held keys of other kinds, and
    // those are not endpoint hashes.
    std::vector<std::uint64_t> monitored() {
        const std::scoped_lock guard(lock_);
        std::vector<std::uint64_t> keys;
        for (const TopKEntry& entry : top_.top(top_.size())) {
            if (entry.kind == KeyKind::integer) keys.push_back(integer_of(entry.bytes));
        }
        return keys;
    }

    // Even this single read takes the lock, since a feed() in another thread changes the timeline
    // without holding the GIL.
    double current_interval() {
        const std::scoped_lock guard(lock_);
        return timeline_.current_interval();
    }

    // As LogBatch.add_endpoint_bytes, against the ranking this part holds.
    void add_endpoint_bytes(const LogBatch& batch, const py::dict& sums) {
        // The lock keeps the ranking still for the whole loop; the GIL alone would not, as add()
        // can run without it. The call below is fully qualified because this method's own name
        // hides the free function.
        const std::scoped_lock guard(lock_);
        ::tallyloom::ext::add_endpoint_bytes(batch, top_, sums);
    }

    // Each of these takes the lock for itself, so a feed() in another thread can fall between two
    // calls. For a log, ranking and timeline that cover the same batches, read them when no thread
    // is feeding the part.
    py::object log() { return copied(log_); }
    py::object top() { return copied(top_); }
    py::object timeline() { return copied(timeline_); }

    // The sketches are copied together under one lock, so they all cover the same batches. Each
    // copy belongs to its new Python object, and adding to it leaves the part unchanged.
    py::dict endpoints() {
        const std::scoped_lock guard(lock_);
        py::dict copies;
        for (const auto& [key, sketch] : endpoints_)
            copies[py::int_(key)] = py::cast(DDSketch(sketch));
        return copies;
    }

private:
    // A copy of one of the parts, made while no thread adds to it.
    template <typename Part>
    py::object copied(const Part& part) {
        // The copy has to be made while the lock is held, not merely a reference taken: the result
        // outlives the lock, and later batches go on changing the original.
        const std::scoped_lock guard(lock_);
        return py::cast(Part(part));
    }

    // Adds a parsed batch and returns how many of its keys are new to the ranking. It is called
    // with the parser's lock held and perhaps without the GIL, so nothing in it may use Python,
    // and it must not call back into the parser.
    std::size_t add(const LogBatch& batch) {
        const std::scoped_lock guard(lock_);
        const std::size_t fresh = logs::ingest_with_endpoints(
            batch, log_, top_, timeline_,
            [this](std::uint64_t key) -> DDSketch* {
                // An unordered_map keeps its elements in place when it grows, so a pointer
                // returned here stays valid while the other lambda inserts new keys.
                const auto found = endpoints_.find(key);
                return found == endpoints_.end() ? nullptr : &found->second;
            },
            [this](std::uint64_t key) -> DDSketch& {
                // Copies the pattern sketch for a key without one. If the key is present already,
                // emplace() leaves its sketch alone and returns that, so no latencies are lost.
                return endpoints_.emplace(key, new_endpoint_).first->second;
            });
        // Keys that left the ranking take their sketches with them.
        if (fresh > 0) {
            // Runs after the ingest, when the ranking is settled and the pointers to the sketches
            // are no longer in use. With no new key in the ranking none was pushed out, so the
            // scan is skipped for such batches. It keeps the map no larger than the set of
            // monitored keys.
            std::erase_if(endpoints_, [this](const auto& item) { return !monitors(item.first); });
        }
        return fresh;
    }

    // Takes no lock itself: add() calls it while holding lock_, which is not recursive, so locking
    // again would be an error.
    bool monitors(std::uint64_t key) const {
        char bytes[8];
        return top_.monitors(integer_key(key, bytes));
    }

    StreamLog log_;
    TopK top_;
    Timeline timeline_;
    // Serves as the pattern for new endpoints and gets no latencies itself; anything added to it
    // would show up in each sketch copied later.
    DDSketch new_endpoint_;
    std::unordered_map<std::uint64_t, DDSketch> endpoints_;
    // Guards the members above. A thread that needs the parser's lock too takes that one first, as
    // feed() and finish() do.
    std::mutex lock_;
};

py::object time_range(const LogBatch& batch) {
    // A batch without usable times has its bounds crossed, earliest above latest. One time alone
    // gives equal bounds and so a pair, not None.
    if (batch.earliest > batch.latest) return py::none();
    return py::make_tuple(batch.earliest, batch.latest);
}

// Builds new lists on each call, with a Python object for each value, so a caller should keep the
// result rather than ask again per column. Position i belongs to the same request in all of them.
py::dict columns_of(const LogBatch& batch) {
    py::dict columns;
    columns["latency"] = py::cast(batch.latency);
    columns["timestamp"] = py::cast(batch.timestamp);
    columns["key"] = py::cast(batch.key);
    columns["client"] = py::cast(batch.client);
    columns["status"] = py::cast(batch.status);
    return columns;
}

// Pairs the counts with the role names by index, so both must keep one order. Roles that no line
// had are listed with 0, so that a caller can tell a missing field from an unknown role.
py::dict fields_seen_of(const LogBatch& batch) {
    const auto counts = logs::fields_seen(batch);
    py::dict seen;
    for (std::size_t role = 0; role < logs::kCountedRoles; ++role) {
        seen[py::str(std::string(logs::kCountedRoleNames[role]))] = counts[role];
    }
    return seen;
}

py::list bad_lines_of(const LogBatch& batch) {
    py::list lines;
    for (const logs::BadLine& line : batch.bad_lines) {
        // Given as bytes, not str: a malformed line need not be valid UTF-8, and cutting it at a
        // byte limit may split a character.
        lines.append(py::make_tuple(line.number, py::bytes(line.text)));
    }
    return lines;
}

}  // namespace

// LogBatch is registered before the classes whose methods return it, because pybind11 writes
// signatures into the help texts at def() time and shows the C++ name of a type it does not know
// yet.
void register_log_parser(py::module_& module) {
    py::class_<LogBatch> batch(
        module, "LogBatch", "The columns of one block of access-log lines, and its line counts.");
    batch
        .def_property_readonly(
            "lines", [](const LogBatch& b) { return b.lines; },
            "Lines ended in this block, blank ones included.")
        .def_property_readonly("parsed", &LogBatch::parsed, "Lines read as requests.")
        .def_property_readonly(
            "bad", [](const LogBatch& b) { return b.bad; }, "Malformed lines, skipped.")
        .def_property_readonly(
            "skipped", [](const LogBatch& b) { return b.skipped; },
            "Lines that are not requests: blank lines, a CSV header.")
        .def_property_readonly(
            "status_classes",
            [](const LogBatch& b) {
                // Copied into a vector, which arrives in Python as a list of its own, detached
                // from the batch.
                return std::vector<std::uint64_t>(b.status_classes.begin(), b.status_classes.end());
            },
            "Requests per status class: [no status, 1xx, 2xx, 3xx, 4xx, 5xx].")
        .def_property_readonly("bad_lines", &bad_lines_of,
                               "The first bad lines, as (line number, first 200 bytes).")
        .def_property_readonly(
            "fields_seen", &fields_seen_of,
            "Parsed lines with a value for each role: {'latency', 'time', 'client', 'status',\n"
            "'key'} to a count.")
        .def("time_range", &time_range,
             "(earliest, latest) timestamp in seconds since the epoch, or None.")
        .def("columns", &columns_of,
             "The columns as lists: latency (s, NaN when none), timestamp (s, NaN when none),\n"
             "key (FNV-1a 64 of the key's bytes), client (the hash HyperLogLog gives the\n"
             "client's bytes) and status (0 when none).")
        .def("feed", &feed_batch, py::arg("log"), py::arg("top"), py::arg("timeline"),
             py::arg("endpoints"), py::arg("new_endpoint"),
             "Add the batch to a StreamLog (latencies and clients), a TopK (each key once, as\n"
             "an int with its count), a Timeline (timestamp, latency, 5xx as error) and the\n"
             "DDSketch of each key in\n"
             "`endpoints` (key hash to sketch), all or nothing; then the latencies of each key\n"
             "the TopK monitors and `endpoints` lacks to a sketch made by new_endpoint(), which\n"
             "must make them with the log's accuracy and bin limit. Returns how many of the\n"
             "batch's keys the TopK did not monitor before (0: it monitors the same keys as\n"
             "before).")
        .def(
            "count_over",
            [](const LogBatch& b, double threshold) {
                // A request without a latency holds NaN, which is not greater than anything, so it
                // is not counted. Latencies of 0.5, 1.0 and NaN with a threshold of 0.5 give 1, as
                // the limit itself does not count as over.
                return static_cast<std::uint64_t>(
                    std::count_if(b.latency.begin(), b.latency.end(),
                                  [threshold](double latency) { return latency > threshold; }));
            },
            py::arg("threshold"), "Requests whose latency is greater than `threshold` seconds.")
        .def_property_readonly(
            "filtered", [](const LogBatch& b) { return b.filtered; },
            "Lines read as requests and left out by the parser's filter.")
        .def_property_readonly(
            "sent_bytes", [](const LogBatch& b) { return b.bytes; },
            "The response bytes of all the requests (a missing size counts 0).")
        .def_property_readonly(
            "status_codes", [](const LogBatch& b) { return nonzero_counts(b.status_codes); },
            "Requests per status code in [100, 599], codes with none left out.")
        .def_property_readonly(
            "agent_classes",
            [](const LogBatch& b) {
                // Classes with no requests are included with 0, unlike status_codes, which leaves
                // such codes out.
                py::dict out;
                for (std::size_t i = 0; i < logs::kAgentClasses; ++i) {
                    out[py::str(std::string(logs::kAgentClassNames[i]))] = b.agent_classes[i];
                }
                return out;
            },
            "Requests per user-agent class: unknown, browser, bot, tool.")
        .def("feed_panels", &feed_panels, py::arg("tops"),
             "Add the batch's clients, user agents, referrer hosts, virtual hosts and the\n"
             "'status endpoint' of its 4xx and 5xx responses, then its clients again weighted\n"
             "by their 4xx and by their 5xx responses, to seven TopK in that order (keys as\n"
             "bytes, cut to 256), all or nothing.")
        .def("bytes_by_interval", &bytes_by_interval, py::arg("width"),
             "The response bytes of the requests with a timestamp by interval: floor(time /\n"
             "width) to bytes, intervals with none left out.")
        .def("add_endpoint_bytes", &add_endpoint_bytes, py::arg("top"), py::arg("sums"),
             "Add the response bytes of each key that `top` monitors to `sums` (key hash to\n"
             "bytes).")
        .def_property_readonly(
            "out_of_range", [](const LogBatch& b) { return b.out_of_range; },
            "Requests whose timestamp lay far outside the rest of the block's, set apart: they\n"
            "count everywhere but in the timeline and the time range.")
        .def(
            "latency_range",
            [](const LogBatch& b) -> py::object {
                // Crossed bounds mean that no latency was read, as in time_range().
                if (b.fastest > b.slowest) return py::none();
                return py::make_tuple(b.fastest, b.slowest);
            },
            "(smallest, largest) latency in seconds, or None when no line had one.");

    py::class_<PyLogParser> parser(
        module, "LogParser",
        "Turns blocks of access-log bytes into LogBatch columns, one format per parser.\n\n"
        "A block may end anywhere: the partial last line is kept for the next block, and\n"
        "finish() ends it. Lines longer than max_line_bytes are bad and never held whole.");
    parser
        .def(py::init([](const std::string& format, double unit, bool keep_query,
                         std::string latency_field, std::string key_field, std::string id_field,
                         std::size_t key_texts, std::size_t max_line_bytes, bool strict,
                         std::string status_field, std::string time_field, std::string method_field,
                         std::string path_field, std::optional<double> since,
                         std::optional<double> until, const Listed<int>& statuses,
                         const Listed<std::string>& methods, const Listed<std::string>& paths,
                         const Listed<Network>& clients, bool exclude_bots, bool key_by_host,
                         const Listed<std::string>& panels) {
                 // The order is that of FieldArgs, not that of the Python signature; the argument
                 // id_field becomes its `client`.
                 FieldArgs fields{std::move(latency_field), std::move(key_field),
                                  std::move(id_field),      std::move(status_field),
                                  std::move(time_field),    std::move(method_field),
                                  std::move(path_field)};
                 // The steps up to the end of this lambda either fill `options` or throw, so a
                 // wrong argument raises before any parser exists.
                 ParserOptions options = options_of(unit, keep_query, std::move(fields), key_texts,
                                                    max_line_bytes, strict);
                 constexpr double kEndless = std::numeric_limits<double>::infinity();
                 // None and an empty list mean the same for the lists: no restriction. An open end
                 // becomes an infinity, so `until` = 100 alone gives the range from minus infinity
                 // up to, but not including, 100.
                 options.filter = filter_of(since.value_or(-kEndless), until.value_or(kEndless),
                                            statuses.value_or(std::vector<int>()),
                                            methods.value_or(std::vector<std::string>()),
                                            paths.value_or(std::vector<std::string>()),
                                            clients.value_or(std::vector<Network>()), exclude_bots);
                 options.key_by_host = key_by_host;
                 options.panels = panel_set(panels.value_or(std::vector<std::string>()));
                 // Returned through a pointer because the mutex makes a PyLogParser impossible to
                 // copy or move. The format name is looked up last, so an unknown one is reported
                 // once the other arguments have passed.
                 return std::make_unique<PyLogParser>(format_of(format), options);
             }),
             py::arg("log_format"), py::kw_only(), py::arg("unit") = 0.0,
             py::arg("keep_query") = false, py::arg("latency_field") = "",
             py::arg("key_field") = "", py::arg("id_field") = "", py::arg("key_texts") = 16384,
             py::arg("max_line_bytes") = 1 << 20, py::arg("strict") = false,
             py::arg("status_field") = "", py::arg("time_field") = "", py::arg("method_field") = "",
             py::arg("path_field") = "", py::arg("since") = py::none(),
             py::arg("until") = py::none(), py::arg("statuses") = py::none(),
             py::arg("methods") = py::none(), py::arg("paths") = py::none(),
             py::arg("clients") = py::none(), py::arg("exclude_bots") = false,
             py::arg("key_by_host") = false, py::arg("panels") = py::none(),
             "`log_format`: combined (or common), json, csv, alb or traefik. `unit`: seconds per\n"
             "unit of the latency (0: the format's own, seconds except Traefik's Duration in ns;\n"
             "Traefik's text durations say their unit). The field names replace the JSON and CSV\n"
             "defaults of their role; a named method or path makes the key of the two, and a\n"
             "named key goes with neither. A strict parser reads nothing after its first bad\n"
             "line.\n\n"
             "The filter leaves out (counting them in LogBatch.filtered) requests outside\n"
             "since <= time < until, of a status not in `statuses`, a method not in `methods`\n"
             "(any case), a path (query left out) matching none of the globs `paths` ('*' any\n"
             "run, '?' one character), a client in none of the networks `clients` ((address,\n"
             "prefix bits) pairs) or, with exclude_bots, a bot's user agent; an empty list\n"
             "leaves everything in. A request lacking the field tested is left out. With\n"
             "key_by_host, each endpoint key is led by the request's virtual host ('-' for\n"
             "none). `panels` names the panels counted, among clients, user_agents,\n"
             "referrers, hosts and errors_by_path (the user-agent classes go with\n"
             "user_agents).")
        .def("feed", &PyLogParser::feed, py::arg("block"),
             "The complete lines of `block` (bytes or a byte buffer) as a LogBatch.")
        .def("finish", &PyLogParser::finish, "The last line, if the input did not end with one.")
        .def(
            "retain_texts",
            [](PyLogParser& self, const py::iterable& keys) {
                // Tested first, under a short lock, so that a caller may call this after every
                // block: while the table has room, `keys` is not even iterated.
                if (!self.with_parser([](LogParser& parser) { return parser.texts().crowded(); })) {
                    return;
                }
                // The keys are read before the lock is taken: reading them may run Python code.
                auto kept = key_set(keys);
                // This is a second, separate hold of the lock. A block fed by another thread since
                // the first may have added texts, and those go too unless their keys are in
                // `kept`.
                self.with_parser([&kept](LogParser& parser) { parser.retain_texts(kept); });
            },
            py::arg("keys"),
            "Once the table of key texts is half full, forget the texts of all other keys,\n"
            "making room for new ones.")
        .def(
            "key_text",
            [](PyLogParser& self, std::uint64_t key) -> py::object {
                // Copied under the lock, made a Python object after it.
                const auto text = self.with_parser([key](LogParser& parser) {
                    // The pointer leads into the parser's table, which a feed() in another thread
                    // may change once the lock is gone, so the string is copied before the lambda
                    // returns.
                    const std::string* found = parser.texts().find(key);
                    return found == nullptr ? std::optional<std::string>()
                                            : std::optional<std::string>(*found);
                });
                // Given as bytes because a key comes from raw log bytes and may not be valid
                // UTF-8.
                return text ? py::object(py::bytes(*text)) : py::none();
            },
            py::arg("key"), "The first text seen for a key hash (up to 512 bytes), or None.")
        .def(
            "lines",
            [](PyLogParser& self) {
                // Locked even for one number, since feed() advances it without the GIL.
                return self.with_parser([](LogParser& parser) { return parser.lines(); });
            },
            "Lines ended so far.")
        .def_property_readonly(
            "field_names", &PyLogParser::field_names,
            "For JSON and CSV, each role of LogBatch.fields_seen to the fields it reads, in\n"
            "order of preference; empty for the formats whose fields are found by place.");

    parser.def(
        "restart",
        [](PyLogParser& self, bool at_input_start) {
            // If the line cut short should count, call finish() before this, as restarting drops
            // it. Batches returned earlier are not affected.
            self.with_parser([at_input_start](LogParser& p) { p.restart(at_input_start); });
        },
        py::arg("at_input_start"),
        "Read on from the start of a line elsewhere in the input, numbering lines from 1 again\n"
        "(a line cut short before is dropped); only the input's first line may start with a\n"
        "byte-order mark. The key texts stay.");

    // A part is meant to have one feeding thread with its own parser. Two threads may share
    // either, as both have locks, but they then take turns and gain nothing from the released GIL.
    py::class_<PyLogPart>(
        module, "LogPart",
        "Copies of a summary's StreamLog, TopK and Timeline, and the latency sketch of each\n"
        "endpoint the TopK monitors, that one thread fills: a block is parsed and added with\n"
        "the GIL released. The parts are read back as copies.")
        .def(py::init<const StreamLog&, const TopK&, const Timeline&, const DDSketch&>(),
             py::arg("log"), py::arg("top"), py::arg("timeline"), py::arg("new_endpoint"),
             "`new_endpoint`: a sketch whose accuracy and bin limit each endpoint's takes.")
        .def("feed", &PyLogPart::feed, py::arg("parser"), py::arg("block"),
             "The complete lines of `block`, parsed by `parser` and added as LogBatch.feed adds\n"
             "them: (the LogBatch, how many of its keys the TopK did not monitor before).")
        .def("finish", &PyLogPart::finish, py::arg("parser"),
             "The parser's last line, when the input did not end with one, added the same way.")
        .def("monitored", &PyLogPart::monitored, "The integer keys the TopK monitors.")
        .def("current_interval", &PyLogPart::current_interval,
             "The Timeline's current interval in seconds.")
        .def("add_endpoint_bytes", &PyLogPart::add_endpoint_bytes, py::arg("batch"),
             py::arg("sums"),
             "As LogBatch.add_endpoint_bytes, for the endpoints this part's TopK monitors.")
        .def("log", &PyLogPart::log, "A copy of the StreamLog.")
        .def("top", &PyLogPart::top, "A copy of the TopK.")
        .def("timeline", &PyLogPart::timeline, "A copy of the Timeline.")
        .def("endpoints", &PyLogPart::endpoints, "Endpoint key hash to its latency sketch.");

    // The class is cast to an index, so kAgentClassNames must keep the order of the enum that
    // classify_agent() returns. A string_view parameter lets Python pass str or bytes, and it is
    // read before the call returns, while the argument is still alive.
    module.def(
        "classify_user_agent",
        [](std::string_view agent) {
            return std::string(
                logs::kAgentClassNames[static_cast<std::size_t>(logs::classify_agent(agent))]);
        },
        py::arg("agent"),
        "The class of a user agent: 'bot', 'tool' (a command-line tool or library), 'browser'\n"
        "or 'unknown', by the rule table the parser uses.");

    module.def(
        "detect_log_format",
        [](const py::buffer& sample, std::string latency_field, std::string key_field,
           std::string id_field, std::string status_field, std::string time_field,
           std::string method_field, std::string path_field) -> py::object {
            const py::buffer_info view = sample.request();
            // The same condition as in PyLogParser::feed_then(), for the same reason: the item
            // count is used as the byte count.
            if (view.ndim > 1 || view.itemsize != 1) {
                throw py::type_error(
                    "detect_log_format takes bytes or a one-dimensional byte buffer");
            }
            // Only the field names are set, with unit 0.0; the rest keeps its defaults. A filter
            // or strictness meant for the later parser therefore has no part in choosing the
            // format.
            ParserOptions options;
            options.fields =
                fields_of({std::move(latency_field), std::move(key_field), std::move(id_field),
                           std::move(status_field), std::move(time_field), std::move(method_field),
                           std::move(path_field)},
                          0.0);
            // The sample may be a file mapping, as a block may. This call keeps the GIL
            // throughout, so other Python threads wait until the format is found.
            logs::detail::rearm_sigbus_guard();
            const auto format =
                logs::detect_format(std::string_view(static_cast<const char*>(view.ptr),
                                                     static_cast<std::size_t>(view.size)),
                                    options);
            // No format is an ordinary result, returned as None rather than raised, so the caller
            // must test for it before passing the name on as `log_format`.
            return format ? py::object(py::str(std::string(logs::format_name(*format))))
                          : py::object(py::none());
        },
        py::arg("sample"), py::kw_only(), py::arg("latency_field") = "", py::arg("key_field") = "",
        py::arg("id_field") = "", py::arg("status_field") = "", py::arg("time_field") = "",
        py::arg("method_field") = "", py::arg("path_field") = "",
        "The format whose parser reads the most lines of `sample` (the start of a file, bytes or\n"
        "a byte buffer; its lines in the first 64 KB, and its first line however long):\n"
        "'traefik', 'combined', 'json', 'alb' or 'csv', or None when none reads any.");
}

}  // namespace tallyloom::ext

#include "feedd/ingest.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "feedd/form.hpp"
#include "feedd/kinds.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {

std::size_t Post::records() const {
  std::size_t n = 0;
  for (const auto& b : batches) n += b.records;
  return n;
}

namespace {

void check_content_type(std::string_view content_type) {
  if (content_type.empty()) return;
  const auto mt = media_type(content_type);
  if (mt != "application/x-www-form-urlencoded") {
    throw PostError(
        fmt::format("not a form: the Content-Type is '{}'; a post is "
                    "application/x-www-form-urlencoded",
                    valid_utf8(mt)));
  }
}

// The kind of each field, in order; the first unknown or repeated name is refused.
template <typename Names>
std::vector<std::size_t> kinds_of(const Names& names) {
  std::vector<std::size_t> out;
  std::array<bool, kind_count> seen{};
  for (const std::string_view name : names) {
    const auto kind = find_kind(name);
    if (!kind) {
      throw PostError(
          fmt::format("unknown kind '{}'; a field is one of {}", valid_utf8(name), kind_list()),
          valid_utf8(name));
    }
    if (seen[*kind]) {
      throw PostError(fmt::format("duplicate field '{}'", name), std::string(name));
    }
    seen[*kind] = true;
    out.push_back(*kind);
  }
  return out;
}

// Helper threads shared by the checks of all posts: a check hands them parts of its work
// and does parts itself, so it never waits for work nobody has started.
//
// Thread rule: run() from any thread, by any number of checks at once.
class CheckPool {
 public:
  static CheckPool& shared() {
    static CheckPool pool(std::min<std::size_t>(7, std::thread::hardware_concurrency() / 2));
    return pool;
  }

  explicit CheckPool(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) _threads.emplace_back([this] { _loop(); });
  }
  ~CheckPool() {
    {
      std::lock_guard lock(_mutex);
      _stop = true;
    }
    _wake.notify_all();
    for (auto& t : _threads) t.join();
  }
  CheckPool(const CheckPool&) = delete;
  CheckPool& operator=(const CheckPool&) = delete;

  // Runs task(0) to task(n - 1), each once, on the calling thread and on up to `helpers`
  // threads of the pool; returns when all have run. The task must not throw.
  void run(std::size_t n, std::size_t helpers, const std::function<void(std::size_t)>& task) {
    helpers = std::min({helpers, n > 0 ? n - 1 : 0, _threads.size()});
    if (helpers == 0) {
      for (std::size_t i = 0; i < n; ++i) task(i);
      return;
    }
    auto job = std::make_shared<Job>(n, task);
    {
      std::lock_guard lock(_mutex);
      for (std::size_t i = 0; i < helpers; ++i) _queue.push_back(job);
      _queued.fetch_add(helpers, std::memory_order_relaxed);
    }
    if (helpers == 1) {
      _wake.notify_one();
    } else {
      _wake.notify_all();
    }
    job->work();
    job->wait();
  }

 private:
  struct Job {
    Job(std::size_t n, const std::function<void(std::size_t)>& task) : n(n), task(task) {}
    // Takes tasks until none is left. `task` is only touched while some remain, so the
    // caller's function outlives every use of it.
    void work() {
      for (std::size_t i; (i = next.fetch_add(1)) < n;) {
        task(i);
        if (done.fetch_add(1) + 1 == n) {
          std::lock_guard lock(mutex);
          finished.notify_all();
        }
      }
    }
    void wait() {
      std::unique_lock lock(mutex);
      finished.wait(lock, [this] { return done.load() == n; });
    }
    const std::size_t n;
    const std::function<void(std::size_t)>& task;
    std::atomic<std::size_t> next{0}, done{0};
    std::mutex mutex;
    std::condition_variable finished;
  };

  void _loop() {
    std::unique_lock lock(_mutex);
    while (!_stop) {
      if (_queue.empty()) {
        // A check's next step follows its last within microseconds: a helper that waits a
        // little awake takes it at once, where one woken from sleep comes too late.
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
        while (_queued.load(std::memory_order_relaxed) == 0 &&
               std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__)
          __builtin_ia32_pause();
#endif
        }
        lock.lock();
        _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
        continue;
      }
      auto job = std::move(_queue.front());
      _queue.pop_front();
      _queued.fetch_sub(1, std::memory_order_relaxed);
      lock.unlock();
      job->work();
      job.reset();
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _wake;
  std::deque<std::shared_ptr<Job>> _queue;
  std::atomic<std::size_t> _queued{0};  // _queue.size(), read without the lock
  bool _stop = false;
  std::vector<std::thread> _threads;
};

// Runs the tasks, the longest first (so that no worker is left with a long one at the end;
// `bytes(i)` is task i's length), the first exception of any rethrown once all have run.
void run_tasks(std::size_t n, std::size_t workers,
               const std::function<std::size_t(std::size_t)>& bytes,
               const std::function<void(std::size_t)>& task) {
  if (workers <= 1) {
    for (std::size_t i = 0; i < n; ++i) task(i);
    return;
  }
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return bytes(a) > bytes(b); });
  std::vector<std::exception_ptr> errors(n);
  CheckPool::shared().run(n, workers - 1, [&](std::size_t k) {
    const auto i = order[k];
    try {
      task(i);
    } catch (...) {
      errors[i] = std::current_exception();
    }
  });
  for (auto& e : errors) {
    if (e) std::rethrow_exception(e);
  }
}

// One '&'-separated part of the form with its '='.
struct Part {
  std::size_t index = 0;  // counting the empty parts too, as FormError does
  std::string name;       // decoded
  std::size_t value_at = 0, value_len = 0;
};

// A piece of a value decoded in place by one task, over its own first bytes.
struct Piece {
  std::size_t part = 0;  // into the parts
  std::size_t at = 0, len = 0;
  std::size_t written = 0;
  std::size_t bad = std::string_view::npos;  // offset of a bad escape in the piece
};

// Where a value may be cut for decoding: no escape spans the cut, so every '%' of a piece
// has its two digits (or the value's end) inside the piece.
std::size_t decode_cut(std::string_view body, std::size_t at, std::size_t end) {
  while (at < end && (body[at - 1] == '%' || body[at - 2] == '%')) ++at;
  return at;
}

// A part of a field's records, read by one task.
struct RecordPart {
  std::size_t field = 0;
  std::size_t from = 0, stop = std::string_view::npos;
  KindBatch batch;
  bool ok = false;
  std::size_t cells_at = 0, text_at = 0, raw_at = 0;  // where it goes in the field's batch
};

// A form's fields decoded in place: each field's value (a view into the body) and kind, in
// the order of the form. Throws PostError.
struct Fields {
  std::vector<std::string_view> values;
  std::vector<std::size_t> kinds;
};

// The values are decoded in pieces of about `step` bytes when `workers` share the work (each
// over its own bytes, then moved together).
Fields decode_fields(std::string& body, std::size_t workers, std::size_t step) {
  char* const base = body.data();
  const std::string_view all(body);

  // The parts, up to the first one that is not a form's (its message waits: a bad escape
  // in a value before it comes first).
  std::vector<Part> parts;
  std::optional<std::string> form_error;
  for (std::size_t pos = 0, index = 0; pos < body.size(); ++index) {
    auto amp = all.find('&', pos);
    if (amp == std::string_view::npos) amp = body.size();
    const auto piece = all.substr(pos, amp - pos);
    const auto start = pos;
    pos = amp + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      form_error = form_missing_equals(index, piece);
      break;
    }
    Part p;
    p.index = index;
    p.name.resize(eq);
    std::size_t n = 0;
    const auto name = piece.substr(0, eq);
    if (const auto bad = percent_decode_to(p.name.data(), name, true, n);
        bad != std::string_view::npos) {
      form_error = form_bad_escape(index, name.substr(bad));
      break;
    }
    p.name.resize(n);
    p.value_at = start + eq + 1;
    p.value_len = piece.size() - eq - 1;
    parts.push_back(std::move(p));
  }

  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto end = parts[i].value_at + parts[i].value_len;
    for (auto at = parts[i].value_at; at < end || at == parts[i].value_at;) {
      const auto cut =
          workers > 1 && end - at > step + step / 2 ? decode_cut(all, at + step, end) : end;
      pieces.push_back({i, at, cut - at});
      if (cut == end) break;
      at = cut;
    }
  }
  run_tasks(
      pieces.size(), workers, [&](std::size_t i) { return pieces[i].len; },
      [&](std::size_t i) {
        auto& p = pieces[i];
        p.bad = percent_decode_to(base + p.at, all.substr(p.at, p.len), true, p.written);
      });
  for (const auto& p : pieces) {
    if (p.bad != std::string_view::npos) {
      // The escape's bytes lie after the piece's decoded bytes, as they came.
      const auto what =
          form_bad_escape(parts[p.part].index, all.substr(p.at + p.bad, p.len - p.bad));
      throw PostError(fmt::format("not a form: {}", valid_utf8(what)));
    }
  }
  if (form_error) throw PostError(fmt::format("not a form: {}", valid_utf8(*form_error)));

  // Each value's pieces moved together, in order.
  std::vector<std::string_view> values(parts.size());
  for (const auto& p : pieces) {
    auto& v = values[p.part];
    const auto to = parts[p.part].value_at + v.size();
    if (to != p.at) std::memmove(base + to, base + p.at, p.written);
    v = std::string_view(base + parts[p.part].value_at, v.size() + p.written);
  }

  std::vector<std::string_view> names;
  names.reserve(parts.size());
  for (const auto& p : parts) names.push_back(p.name);
  const auto kinds = kinds_of(names);
  return {std::move(values), kinds};
}

}  // namespace

Post parse_post(std::string_view body, std::string_view content_type, const CheckOptions& options) {
  std::string copy(body);
  Post post = parse_post_in_place(copy, content_type, options);
  // The fields' JSON lay in the copy, which ends here: no view may outlive it.
  for (auto& batch : post.batches) batch.json = {};
  return post;
}

FormDecoding::FormDecoding(std::string_view content_type) {
  try {
    check_content_type(content_type);
  } catch (const PostError&) {
    _form = false;
  }
}

void FormDecoding::feed(std::string& body, std::size_t arrived) noexcept {
  if (!_form || _fault || _failed) return;
  // No '%' is decoded before its two digits have come.
  auto cut = std::min(arrived, body.size());
  while (cut > _pos && (body[cut - 1] == '%' || (cut >= 2 && body[cut - 2] == '%'))) --cut;
  if (cut <= _pos) return;
  try {
    step(body, cut, false);
  } catch (...) {  // out of memory: the post is answered 500, its bytes half decoded
    _failed = true;
  }
}

// The steps of decode_fields, one arrived piece at a time, in the form's order: so the
// first fault found is the one that decode_fields reports.
void FormDecoding::step(std::string& body, std::size_t cut, bool last) {
  char* const base = body.data();
  const std::string_view all = std::string_view(body).substr(0, cut);
  while (!_fault) {
    if (!_in_value) {
      const auto end = std::min(all.find_first_of("=&", _pos), cut);
      if (end == cut && !last) {
        _pos = cut;  // the name goes on
        return;
      }
      const auto name = all.substr(_part_start, end - _part_start);
      if (end < cut && all[end] == '=') {
        Part p;
        p.index = _index;
        p.name.resize(name.size());
        std::size_t n = 0;
        if (const auto bad = percent_decode_to(p.name.data(), name, true, n);
            bad != std::string_view::npos) {
          _fault = form_bad_escape(_index, name.substr(bad));
          return;
        }
        p.name.resize(n);
        p.value_at = end + 1;
        _parts.push_back(std::move(p));
        _in_value = true;
        _pos = end + 1;
        continue;
      }
      // The part ends without an '=': only an empty one is no fault.
      if (!name.empty()) {
        _fault = form_missing_equals(_index, name);
        return;
      }
      if (end == cut) return;  // the form's end
      ++_index;
      _part_start = _pos = end + 1;
      continue;
    }
    const auto amp = all.find('&', _pos);
    const auto end = std::min(amp, cut);
    if (end > _pos) {
      std::size_t written = 0;
      const auto text = all.substr(_pos, end - _pos);
      if (const auto bad = percent_decode_to(base + _pos, text, true, written);
          bad != std::string_view::npos) {
        // The escape's bytes lie after the decoded ones, as they came.
        _fault = form_bad_escape(_parts.back().index, text.substr(bad));
        return;
      }
      _pieces.push_back({_parts.size() - 1, _pos, written});
      _pos = end;
    }
    if (end == cut && !last) return;  // the value goes on
    _parts.back().value_len = end - _parts.back().value_at;
    _in_value = false;
    if (end == cut) return;  // the form's end
    ++_index;
    _part_start = _pos = end + 1;
  }
}

void FormDecoding::finish(std::string& body, std::vector<std::string_view>& values,
                          std::vector<std::string_view>& names) {
  if (_failed) throw std::bad_alloc();
  step(body, body.size(), true);
  if (_fault) throw PostError(fmt::format("not a form: {}", valid_utf8(*_fault)));
  // Each value's pieces moved together, in order.
  char* const base = body.data();
  values.clear();
  names.clear();
  for (const auto& p : _parts) {
    values.emplace_back(base + p.value_at, 0);
    names.emplace_back(p.name);
  }
  for (const auto& p : _pieces) {
    auto& v = values[p.part];
    const auto to = _parts[p.part].value_at + v.size();
    if (to != p.at) std::memmove(base + to, base + p.at, p.written);
    v = std::string_view(base + _parts[p.part].value_at, v.size() + p.written);
  }
}

Post check_post(std::string body, std::string_view content_type, FormDecoding* decoding) {
  Post post;
  post.body_bytes = body.size();
  check_content_type(content_type);
  // Held where no move of the post moves its bytes: the batches' JSON texts lie in it.
  post.body = std::make_unique<std::string>(std::move(body));
  Fields fields;
  if (decoding) {
    std::vector<std::string_view> names;
    decoding->finish(*post.body, fields.values, names);
    fields.kinds = kinds_of(names);
  } else {
    fields = decode_fields(*post.body, 1, post.body->size());
  }
  post.batches.reserve(fields.values.size());
  // In the order of the form: the first field refused is the one named.
  for (std::size_t f = 0; f < fields.values.size(); ++f) {
    const auto kind = fields.kinds[f];
    const auto json = fields.values[f];
    if (const auto records = check_records(kind, json)) {
      KindBatch batch;
      batch.kind = kind;
      batch.records = *records;
      batch.json = json;
      batch.unread = true;
      post.batches.push_back(std::move(batch));
    } else {
      post.batches.push_back(parse_records(kind, json));
    }
  }
  return post;
}

namespace {

void read_batch(KindBatch& batch) {
  const auto records = batch.records;
  const auto name = kinds()[batch.kind].name;
  try {
    batch = parse_records(batch.kind, batch.json);
  } catch (const PostError& e) {
    throw std::logic_error(
        fmt::format("a {} field the check took is refused now: {}", name, e.what()));
  }
  if (batch.records != records) {
    throw std::logic_error(fmt::format("a {} field the check counted {} records in holds {}", name,
                                       records, batch.records));
  }
}

}  // namespace

void read_fields(const std::vector<Post*>& posts, std::size_t workers) {
  std::vector<KindBatch*> unread;
  for (auto* post : posts) {
    for (auto& batch : post->batches) {
      if (batch.unread) unread.push_back(&batch);
    }
  }
  run_tasks(
      unread.size(), workers, [&](std::size_t i) { return unread[i]->json.size(); },
      [&](std::size_t i) { read_batch(*unread[i]); });
  for (auto* post : posts) {
    for (auto& batch : post->batches) batch.json = {};
    post->body.reset();
  }
}

void read_fields(Post& post) { read_fields({&post}, 1); }

Post parse_post_reference(std::string& body, std::string_view content_type) {
  Post post;
  post.body_bytes = body.size();
  check_content_type(content_type);
  std::vector<FormView> fields;
  try {
    fields = decode_form_in_place(body);
  } catch (const FormError& e) {
    throw PostError(fmt::format("not a form: {}", valid_utf8(e.what())));
  }
  std::vector<std::string_view> names;
  names.reserve(fields.size());
  for (const auto& f : fields) names.push_back(f.name);
  const auto kinds = kinds_of(names);
  post.batches.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    post.batches.push_back(parse_records(kinds[i], fields[i].value));
  }
  return post;
}

// The reference's steps with the long work cut in pieces for several workers: the values
// decoded in pieces (each over its own bytes, then moved together), then each field's
// records read in parts that start where a record seems to start. A part's reading counts
// only when the part before it ended exactly there; any doubt, and the field is read whole
// by parse_records, which also words every refusal as the reference does.
Post parse_post_in_place(std::string& body, std::string_view content_type,
                         const CheckOptions& options) {
  Post post;
  post.body_bytes = body.size();
  check_content_type(content_type);
  const std::size_t step = std::max<std::size_t>(options.part_bytes, 16);
  const std::size_t workers = body.size() >= 2 * step ? options.workers : 1;
  const Fields fields = decode_fields(body, workers, step);
  const auto& values = fields.values;
  const auto& kinds = fields.kinds;

  std::vector<RecordPart> record_parts;
  for (std::size_t f = 0; f < values.size(); ++f) {
    const auto json = values[f];
    std::size_t from = 0;
    while (true) {
      std::size_t stop = std::string_view::npos;
      if (workers > 1 && json.size() - from > step + step / 2) {
        stop = next_record_start(json, from + step);
        if (stop != std::string_view::npos && json.size() - stop < step / 2) {
          stop = std::string_view::npos;  // no short last part
        }
      }
      RecordPart r;
      r.field = f;
      r.from = from;
      r.stop = stop;
      record_parts.push_back(std::move(r));
      if (stop == std::string_view::npos) break;
      from = stop;
    }
  }
  const auto part_bytes = [&](std::size_t i) {
    const auto& r = record_parts[i];
    return (r.stop == std::string_view::npos ? values[r.field].size() : r.stop) - r.from;
  };
  run_tasks(record_parts.size(), workers, part_bytes, [&](std::size_t i) {
    auto& r = record_parts[i];
    r.ok = read_records_part(kinds[r.field], values[r.field], r.from, r.stop, r.batch);
  });

  // A field refused or in doubt is read whole, in the order of the form (the first refusal
  // is the one named); a field read in parts is laid out at once, and each part copied to
  // its place by a task of its own.
  post.batches.resize(values.size());
  std::vector<std::size_t> copies;
  for (std::size_t i = 0, f = 0; f < values.size(); ++f) {
    const std::size_t first = i;
    bool ok = true;
    for (; i < record_parts.size() && record_parts[i].field == f; ++i) {
      ok = ok && record_parts[i].ok;
    }
    auto& batch = post.batches[f];
    if (!ok) {
      batch = parse_records(kinds[f], values[f]);
      continue;
    }
    if (i - first == 1) {
      batch = std::move(record_parts[first].batch);
    } else {
      batch.kind = kinds[f];
      std::size_t cells = 0, text = 0, raw = 0;
      for (auto r = first; r < i; ++r) {
        auto& part = record_parts[r];
        part.cells_at = cells;
        part.text_at = text;
        part.raw_at = raw;
        cells += part.batch.cells.size();
        text += part.batch.text.size();
        raw += part.batch.raw.size();
        batch.records += part.batch.records;
        copies.push_back(r);
      }
      batch.cells.resize(cells);
      batch.text.resize(text);
      batch.raw.resize(raw);
    }
    batch.json = values[f];
  }
  run_tasks(
      copies.size(), workers,
      [&](std::size_t k) { return record_parts[copies[k]].batch.cells.size(); },
      [&](std::size_t k) {
        auto& part = record_parts[copies[k]];
        auto& to = post.batches[part.field];
        const auto base = part.text_at;
        Cell* out = to.cells.data() + part.cells_at;
        for (auto c : part.batch.cells) {
          if (c.type == Cell::Type::text) c.i += static_cast<std::int64_t>(base);
          *out++ = c;
        }
        std::memcpy(to.text.data() + base, part.batch.text.data(), part.batch.text.size());
        auto* raw = to.raw.data() + part.raw_at;
        for (const auto& [at, len] : part.batch.raw) *raw++ = {len == 0 ? at : at + base, len};
        part.batch = KindBatch{};  // its memory back at once
      });
  return post;
}

}  // namespace veltra_feedd

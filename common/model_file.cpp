// The model file: eleven header lines, then one line per element of every
// support vector's list.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/example_reader.h"
#include "common/fatal.h"
#include "common/globals.h"
#include "common/input_file.h"
#include "common/model.h"
#include "common/output_file.h"
#include "common/run_context.h"

namespace korvan {

namespace {

constexpr const char* model_version = "V6.20";
// Written after the kernel parameter -u text; the reader looks for it to
// find where the text ends, so that a text holding '#' reads back whole.
constexpr const char* custom_tag = "# kernel parameter -u";

// Collects support-vector lines in a local block and hands it to the stream
// in large pieces. Numbers go through std::to_chars, which produces the
// bytes of printf's %.*g and %ld without parsing a format per word.
class line_writer {
 public:
  explicit line_writer(std::FILE* f) : f_(f) {}
  ~line_writer() { flush(); }
  line_writer(const line_writer&) = delete;
  line_writer& operator=(const line_writer&) = delete;

  void put(char c) {
    reserve(1);
    buf_[used_++] = c;
  }
  void put(const char* text) {
    const std::size_t n = std::strlen(text);
    if (n > sizeof buf_ / 2) {
      flush();
      std::fwrite(text, 1, n, f_);
      return;
    }
    reserve(n);
    std::memcpy(buf_ + used_, text, n);
    used_ += n;
  }
  void put_long(long v) {
    reserve(number_room);
    used_ = static_cast<std::size_t>(std::to_chars(buf_ + used_, buf_ + sizeof buf_, v).ptr - buf_);
  }
  // printf("%.<precision>g", v)
  void put_real(double v, int precision) {
    reserve(number_room);
    used_ = static_cast<std::size_t>(
        std::to_chars(buf_ + used_, buf_ + sizeof buf_, v, std::chars_format::general, precision).ptr -
        buf_);
  }
  void flush() {
    if (used_) std::fwrite(buf_, 1, used_, f_);
    used_ = 0;
  }

 private:
  // Longest %.32g or %ld text (a subnormal with 32 digits takes 38).
  static constexpr std::size_t number_room = 64;
  void reserve(std::size_t n) {
    if (used_ + n > sizeof buf_) flush();
  }
  std::FILE* f_;
  std::size_t used_ = 0;
  char buf_[1 << 16];
};

long count_sv_lines(const model* m) {
  long lines = 0;
  for (long i = 1; i < m->sv_count; ++i) {
    const document* doc = m->support_vectors[static_cast<std::size_t>(i)].get();
    if (doc) lines += listlength_svector(doc->vectors.get());
  }
  return lines;
}

void write_sv_lines(line_writer& out, double alpha, const svector* list) {
  for (const svector* v = list; v; v = v->next.get()) {
    out.put_real(alpha * v->factor, 32);
    out.put(' ');
    if (v->kernel_tag != 0) {
      out.put("qid:");
      out.put_long(v->kernel_tag);
      out.put(' ');
    }
    if (v->words) {
      for (const word* w = v->words.get(); w->featnum; ++w) {
        out.put_long(w->featnum);
        out.put(':');
        out.put_real(w->value, 8);
        out.put(' ');
      }
    }
    out.put('#');
    if (v->comment) out.put(v->comment.get());
    out.put('\n');
  }
}

}  // namespace

namespace {

// The file's text on `f`; `out` (or null) is checked now and then, so that
// a full disk stops the writing early.
void write_model_text(std::FILE* f, const model* m, output_file* out) {
  const kernel_parms& k = m->kernel;
  std::fprintf(f, "Daxel Version %s\n", model_version);
  std::fprintf(f, "%ld # kernel type\n", static_cast<long>(k.kernel_type));
  std::fprintf(f, "%ld # kernel parameter -d \n", static_cast<long>(k.degree));
  std::fprintf(f, "%.8g # kernel parameter -g \n", k.rbf_gamma);
  std::fprintf(f, "%.8g # kernel parameter -s \n", k.coef_lin);
  std::fprintf(f, "%.8g # kernel parameter -r \n", k.coef_const);
  std::fprintf(f, "%s%s \n", k.custom.c_str(), custom_tag);
  std::fprintf(f, "%ld # highest feature index \n", m->highest_feature);
  std::fprintf(f, "%ld # number of training documents \n", m->training_doc_count);
  std::fprintf(f, "%ld # number of support vectors plus 1 \n", count_sv_lines(m) + 1);
  std::fprintf(f, "%.8g # threshold b, each following line is a SV (starting with alpha*y)\n",
               m->threshold);
  {
    line_writer lines(f);
    for (long i = 1; i < m->sv_count; ++i) {
      const document* doc = m->support_vectors[static_cast<std::size_t>(i)].get();
      if (!doc) continue;
      write_sv_lines(lines, m->alphas[static_cast<std::size_t>(i)], doc->vectors.get());
      // A full disk shows up here long before the last line.
      if ((i & 1023) == 0 && out) {
        lines.flush();
        out->check();
      }
    }
  }
}

ssize_t append_to_string(void* cookie, const char* data, std::size_t size) {
  static_cast<std::string*>(cookie)->append(data, size);
  return static_cast<ssize_t>(size);
}

}  // namespace

void write_model(const char* file, const model* m) {
  if (verbosity >= 1) {
    trace_printf("Writing model file...");
    trace_flush();
  }
  output_file out(file);
  write_model_text(out.stream(), m, &out);
  out.commit();
  if (verbosity >= 1) trace_printf("done\n");
}

namespace {

// The whole file, read once: a model may come through a pipe or
// /dev/stdin, which cannot be read a second time. The text ends with a NUL.
std::string read_whole_file(const char* file) {
  constexpr std::size_t block = std::size_t{1} << 20;
  input_file in(file);  // a missing file or a folder is reported here
  std::string text;
  std::size_t used = 0;
  std::size_t want = in.positional() ? static_cast<std::size_t>(in.size()) + 1 : block;
  for (;;) {
    if (text.size() < used + want) text.resize(used + want);
    const std::size_t n = in.read_at(text.data() + used, want, static_cast<off_t>(used));
    used += n;
    if (n < want) break;
    want = block;
  }
  text.resize(used);
  return text;
}

// Hands out the lines of the text in turn, each cut at its line end. The
// writer ends every line with a line end, so a line without one is the
// remains of a file cut short.
class line_source {
 public:
  line_source(const char* file, std::string* text) : file_(file), p_(text->data()), end_(p_ + text->size()) {}

  // The next line without its line end, or null at the end of the text.
  // `what` names the line in the report of a missing line end.
  char* next(const char* what, long number) {
    if (p_ == end_) return nullptr;
    char* const line = p_;
    char* const newline = static_cast<char*>(std::memchr(p_, '\n', static_cast<std::size_t>(end_ - p_)));
    if (!newline) {
      fail(1, "\nModel file %s is truncated: %s %ld has no line end\n", file_, what, number);
    }
    *newline = '\0';
    length_ = static_cast<std::size_t>(newline - line);
    p_ = newline + 1;
    return line;
  }

  std::size_t length() const { return length_; }

 private:
  const char* file_;
  char* p_;
  char* end_;
  std::size_t length_ = 0;
};

// Reads the header lines one at a time, so that every line is taken apart
// on its own and an empty -u text cannot shift the lines after it.
class header_reader {
 public:
  header_reader(const char* file, line_source* lines) : file_(file), lines_(lines) {}

  // The next line, or a refusal naming the file when there is none.
  char* next() {
    ++number_;
    line_ = lines_->next("header line", number_);
    if (!line_) {
      fail(1, "\nModel file %s is truncated: header line %ld is missing\n", file_, number_);
    }
    return line_;
  }

  long whole(long lowest, long highest, const char* kind) {
    const char* text = next();
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (end == text || errno == ERANGE || !ends_number(*end) || v < lowest || v > highest)
      malformed(kind);
    return v;
  }

  double real() {
    const char* text = next();
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || !ends_number(*end)) malformed("a real number");
    // A kernel parameter or threshold of nan or inf turns every score into
    // one that ranks nothing.
    if (!std::isfinite(v)) malformed("a finite real number");
    return v;
  }

  // Line 7: the -u text, which may be empty or hold blanks and '#'.
  std::string custom() {
    char* text = next();
    char* end = nullptr;
    for (char* hit = std::strstr(text, custom_tag); hit; hit = std::strstr(hit + 1, custom_tag))
      end = hit;
    if (!end) end = std::strchr(text, '#');
    if (!end) malformed("a text followed by '#'");
    return std::string(text, end);
  }

 private:
  static bool ends_number(char c) {
    return c == '\0' || c == '#' || std::isspace(static_cast<unsigned char>(c));
  }

  [[noreturn]] void malformed(const char* kind) {
    fail(1, "\nModel file %s: header line %ld must start with %s:\n%s\n", file_, number_, kind, line_);
  }

  const char* file_;
  line_source* lines_;
  char* line_ = nullptr;
  long number_ = 0;
};

void check_version(const char* line, std::size_t length) {
  // The word can be as long as the line, never longer.
  auto version = my_malloc<char>(length + 1);
  if (std::sscanf(line, "Daxel Version %s", version.get()) != 1 ||
      std::strcmp(version.get(), model_version) != 0) {
    // A mismatch is no system call's failure.
    fail_perror("Version of model-file does not match version of daxel_classify!", 0);
  }
}

}  // namespace

std::unique_ptr<model> read_model(const char* file) {
  if (verbosity >= 1) {
    trace_printf("Reading model...");
    trace_flush();
  }
  return parse_model(file, read_whole_file(file));
}

std::unique_ptr<model> model_as_read_back(const model* m) {
  std::string text;
  std::FILE* f = ::fopencookie(&text, "w", cookie_io_functions_t{nullptr, append_to_string, nullptr, nullptr});
  if (!f) throw std::bad_alloc();
  try {
    write_model_text(f, m, nullptr);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return parse_model("(the model in memory)", std::move(text));
}

std::unique_ptr<model> parse_model(const char* file, std::string text) {
  line_source lines(file, &text);
  auto m = std::make_unique<model>();

  header_reader header(file, &lines);
  const char* const first = header.next();
  check_version(first, lines.length());
  kernel_parms& k = m->kernel;
  // Type 5 is the trainer's own Gram matrix, which no file carries; any
  // other number names no kernel and would score every document 0.
  k.kernel_type = static_cast<int>(header.whole(LINEAR, CUSTOM, "a whole number from 0 to 4"));
  k.degree = static_cast<int>(header.whole(INT_MIN, INT_MAX, "a whole number"));
  k.rbf_gamma = header.real();
  k.coef_lin = header.real();
  k.coef_const = header.real();
  k.custom = header.custom();
  m->highest_feature = header.whole(0, MAXFEATNUM, "a whole number from 0 to 99999999");
  m->training_doc_count = header.whole(0, LONG_MAX, "a whole number of at least 0");
  m->sv_count = header.whole(1, LONG_MAX, "a whole number of at least 1");
  m->threshold = header.real();

  // The announced count is not trusted for the allocation: a damaged line 10
  // must end in the truncation report, not in running out of memory. A line
  // takes at least two characters.
  const long announced = m->sv_count - 1;
  const std::size_t room = static_cast<std::size_t>(std::min<long>(announced, static_cast<long>(text.size() / 2))) + 1;
  m->support_vectors.reserve(room);
  m->alphas.reserve(room);
  m->support_vectors.emplace_back();
  m->alphas.push_back(0.0);
  // A feature takes at least three characters and a separator, so a line's
  // length bounds its words; the buffer grows to the longest line.
  std::vector<word> words;
  for (long k_sv = 1; k_sv <= announced; ++k_sv) {
    char* const line = lines.next("the line of SV", k_sv);
    if (!line) {
      fail(1, "\nModel file %s is truncated: %ld support vectors announced, %ld found\n", file,
                  announced, k_sv - 1);
    }
    const std::size_t bound = lines.length() / 4 + 3;
    if (words.size() < bound) words.resize(bound);
    double alpha = 0.0, cost = 0.0;
    long qid = 0, sid = 0, word_count = 0;
    char* comment = nullptr;
    if (!parse_document(line, words.data(), &alpha, &qid, &sid, &cost, &word_count,
                        static_cast<long>(bound) - 1, &comment)) {
      fail(1, "\nParsing error while reading model file in SV %ld!\n%s", k_sv, line);
    }
    // Dense weights and dense copies are sized by the header's highest
    // feature, so a larger feature number would reach past them.
    if (word_count >= 2 && words[static_cast<std::size_t>(word_count - 2)].featnum > m->highest_feature) {
      fail(1, "\nModel file %s: SV %ld holds feature %ld above the highest feature index %ld\n",
                  file, k_sv, static_cast<long>(words[static_cast<std::size_t>(word_count - 2)].featnum),
                  m->highest_feature);
    }
    svector_list v = create_svector(words.data(), comment, 1.0);
    v->kernel_tag = static_cast<int32_t>(qid);
    m->support_vectors.push_back(adopt(create_example(-1, 0, 0, 0.0, std::move(v))));
    m->alphas.push_back(alpha);
  }
  if (verbosity >= 1) trace_printf("OK. (%ld support vectors read)\n", m->sv_count - 1);
  return m;
}

}  // namespace korvan

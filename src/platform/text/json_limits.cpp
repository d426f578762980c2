#include "platform/text/json_limits.h"

#include <nlohmann/json.hpp>
#include <string>

namespace deskwave {
namespace {

using Json = nlohmann::json;

// Counts as it goes and stops the pass at the first limit crossed.
class LimitCounter final : public nlohmann::json_sax<Json> {
 public:
  explicit LimitCounter(JsonLimits limits) : limits_(limits) {}

  bool exceeded() const { return exceeded_; }

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value() {
    if (++values_ > limits_.maxValues) exceeded_ = true;
    return !exceeded_;
  }
  bool open() {
    if (++depth_ > limits_.maxDepth) exceeded_ = true;
    return value();
  }
  bool close() {
    --depth_;
    return true;
  }

  JsonLimits limits_;
  std::size_t depth_ = 0;
  std::size_t values_ = 0;
  bool exceeded_ = false;
};

}  // namespace

bool jsonWithinLimits(std::string_view text, JsonLimits limits) {
  LimitCounter counter(limits);
  Json::sax_parse(text, &counter, Json::input_format_t::json, false);
  return !counter.exceeded();
}

}  // namespace deskwave

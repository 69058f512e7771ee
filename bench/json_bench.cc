// JSON parse and serialise throughput on a ~10 MiB object of objects.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "foundation/json/json.h"

namespace {

std::string Item(int i) {
  return "{\"id\":" + std::to_string(i * 7919) + ",\"name\":\"name\\/" + std::to_string(i) +
         "\",\"ratio\":0.625,\"on\":true,\"tags\":[1,2,3]}";
}

// About 10 MiB of objects in three levels (parts, groups, items), every
// object at most `width` members wide. Member look-up is linear, so the cost
// of a parse grows with the width of the objects.
std::string MakeDocument(int width) {
  std::string s = "{";
  int group = 0;
  while (s.size() < 10 * 1024 * 1024) {
    if (group % width == 0) {
      if (group) s += "},";
      s += "\"part" + std::to_string(group / width) + "\":{";
    } else {
      s += ',';
    }
    s += "\"group" + std::to_string(group++) + "\":{";
    for (int i = 0; i < width; ++i) {
      if (i) s += ',';
      s += "\"item" + std::to_string(i) + "\":" + Item(i);
    }
    s += '}';
  }
  return s + "}}";
}

const std::string& Document(int width) {
  static const std::string narrow = MakeDocument(32);
  static const std::string wide = MakeDocument(900);
  return width == 32 ? narrow : wide;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    JSON_Value* v = json_parse_string(text.c_str());
    if (v == nullptr) state.SkipWithError("parse failed");
    state.PauseTiming();  // freeing the tree is not part of the parse
    json_value_free(v);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonParse)->Arg(32)->Arg(900)->Unit(benchmark::kMillisecond);

void BM_JsonSerialize(benchmark::State& state) {
  JSON_Value* v = json_parse_string(Document(static_cast<int>(state.range(0))).c_str());
  size_t length = 0;
  for (auto _ : state) {
    char* text = json_serialize_to_string(v);
    if (text == nullptr) state.SkipWithError("serialise failed");
    length = text != nullptr ? strlen(text) : 0;
    json_free_serialized_string(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(length));
  json_value_free(v);
}
BENCHMARK(BM_JsonSerialize)->Arg(32)->Arg(900)->Unit(benchmark::kMillisecond);

}  // namespace

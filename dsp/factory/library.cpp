/*
 * Builds library entries and joins the twelve family lists into one. The entry helper leaves the
 * finishing settings at their struct defaults, so a family that needs another value sets it on the
 * returned entry.
 */
#include "dsp/factory/library.h"

#include <utility>

namespace dsp::factory::library {

Spec spec(std::string_view path, std::string_view name, std::string_view kind,
          std::vector<std::string_view> tags, std::vector<std::string_view> genres, Generator generator) {
  Spec s;
  s.path = std::string(path);
  s.name = std::string(name);
  s.tags = std::move(tags);
  s.genres = std::move(genres);
  // Kind, tags and genres stay views, so their text must outlive the entry; string literals do.
  s.kind = kind;
  s.generator = std::move(generator);
  return s;
}

std::vector<Spec> specs() {
  std::vector<Spec> out;
  auto append = [&out](std::vector<Spec> part) {
    for (Spec& s : part) out.push_back(std::move(s));
  };
  append(drums::specs());
  append(perc::specs());
  append(tonal::eights());
  append(tonal::basses());
  append(tonal::stabs());
  append(fx::specs());
  append(textures::specs());
  append(transitions::specs());
  append(hits::specs());
  append(vox::specs());
  append(fills::specs());
  append(ambient::specs());
  return out;
}

}  // namespace dsp::factory::library

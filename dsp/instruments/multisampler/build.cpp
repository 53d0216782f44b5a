/*
 * Turns parsed SFZ regions into a list of decode jobs without duplicates, and later joins the
 * decoded results back to those regions. plan() runs first, the jobs are then decoded, and
 * assemble() expects the results in job order, so one index names the same entry in plan.jobs and
 * in results. Trouble with single samples becomes warnings in the report; only a set left without
 * any region becomes an Error.
 */
#include "dsp/instruments/multisampler/build.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

#include <fmt/format.h>

namespace dsp::instruments::multisampler::build {

Plan plan(const std::vector<sfz::RegionDef>& regions) {
  Plan p;
  std::map<std::tuple<std::string, std::uint64_t, std::optional<std::uint64_t>>, std::size_t> seen;
  p.job_of_region.reserve(regions.size());
  for (const auto& r : regions) {
    // Generator regions are only counted here; assemble() turns the count into a single warning.
    if (!r.sample.empty() && r.sample.front() == '*') {
      ++p.generators;
      p.job_of_region.push_back(std::nullopt);
      continue;
    }
    std::optional<std::uint64_t> end;
    if (r.end) {
      // end is signed and offset unsigned: compare them as wide signed
      // values. end + 1 fits, since end is at most 2^63 - 1.
      if (*r.end < 0 || static_cast<std::uint64_t>(*r.end) < r.offset) {
        // An entry is pushed for a skipped region too, so that entry i still belongs to region i.
        // With offset=100, end=99 is skipped here, while end=100 goes on and becomes the one-frame
        // range 100 to 101.
        p.job_of_region.push_back(std::nullopt);
        continue;
      }
      end = static_cast<std::uint64_t>(*r.end) + 1;
    }
    auto key = std::make_tuple(r.sample, r.offset, end);
    auto it = seen.find(key);
    if (it == seen.end()) {
      // The size before the push is the index of the job added next. The key is moved from here,
      // which is why the job is filled from r.
      it = seen.emplace(std::move(key), p.jobs.size()).first;
      p.jobs.push_back({r.sample, r.offset, end});
    }
    p.job_of_region.push_back(it->second);
  }
  return p;
}

set::Report parse_report(const std::string& name, const sfz::SfzParsed& parsed) {
  set::Report report;
  for (const auto& w : parsed.warnings) report.emplace_back("warn", fmt::format("{}: {}", name, w));
  if (const auto u = parsed.unknown_warning()) report.emplace_back("warn", fmt::format("{}: {}", name, *u));
  return report;
}

Result<set::MultiSampleSet> assemble(const std::string& name, const sfz::SfzParsed& parsed, const Plan& plan,
                                     std::vector<JobResult> results, double load_ms, std::uint64_t max_bytes) {
  set::Report report = parse_report(name, parsed);
  if (plan.generators > 0)
    report.emplace_back("warn", fmt::format("{}: {} region(s) use built-in generators (sample=*\u2026), which are "
                                            "not supported; they stay silent",
                                            name, plan.generators));
  std::vector<std::string> missing, failed;
  std::vector<set::MsSample> samples;
  std::vector<std::optional<std::uint32_t>> sample_of_job(plan.jobs.size());
  // A job without a result keeps an empty sample_of_job entry, so its regions count as silent
  // below.
  for (std::size_t j = 0; j < plan.jobs.size() && j < results.size(); ++j) {
    const std::string& path = plan.jobs[j].path;
    if (std::holds_alternative<Missing>(results[j])) {
      // Several jobs can read different ranges of one file, so a missing path is listed once.
      if (std::find(missing.begin(), missing.end(), path) == missing.end()) missing.push_back(path);
    } else if (auto* f = std::get_if<Failed>(&results[j])) {
      failed.push_back(f->message);
    } else {
      auto& s = std::get<set::MsSample>(results[j]);
      // A start at or beyond the end of the file ends up here.
      if (s.frames == 0) {
        failed.push_back(fmt::format("{} (no audio in the mapped range)", path));
      } else {
        // Samples are packed without gaps, so sample and job indices can differ: if job 1 of jobs
        // 0 to 2 is missing, job 2 becomes sample 1.
        sample_of_job[j] = static_cast<std::uint32_t>(samples.size());
        samples.push_back(std::move(s));
      }
    }
  }

  std::vector<set::Region> regions;
  std::size_t silent = 0;
  const std::size_t n = std::min(parsed.regions.size(), plan.job_of_region.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto job = plan.job_of_region[i];
    // Regions that got no job in plan() are left out of the silent count, which covers failed or
    // missing samples only.
    if (!job) continue;
    if (const auto s = sample_of_job[*job])
      regions.push_back(set::Region::from_def(parsed.regions[i], *s, samples[*s], plan.jobs[*job].start));
    else
      ++silent;
  }

  if (!missing.empty()) {
    std::string shown;
    for (std::size_t i = 0; i < missing.size() && i < 5; ++i) shown += (i ? ", " : "") + missing[i];
    const std::string more = missing.size() > 5 ? fmt::format(" and {} more", missing.size() - 5) : "";
    report.emplace_back("warn", fmt::format("{}: {} sample file(s) are missing ({}{}); their regions stay silent",
                                            name, missing.size(), shown, more));
  }
  if (!failed.empty()) {
    const std::string more = failed.size() > 1 ? fmt::format(" and {} more", failed.size() - 1) : "";
    report.emplace_back("warn",
                        fmt::format("{}: {} sample file(s) could not be decoded ({}{}); their regions stay silent",
                                    name, failed.size(), failed[0], more));
  }
  // The Error carries one reason, missing files before failed ones; the warnings collected so far
  // are dropped with the report.
  if (regions.empty()) {
    const std::string reason = !missing.empty()  ? fmt::format("{} is missing", missing[0])
                               : !failed.empty() ? failed[0]
                                                 : std::string("no region maps a sample");
    return Error{fmt::format("None of the {} regions of {} could be loaded ({})", parsed.regions.size(), name,
                             reason)};
  }
  // Counted now because the vector is moved into the set below.
  const std::size_t region_count = regions.size();
  // The octave copies are part of the load: their time counts in it.
  const auto copies_start = std::chrono::steady_clock::now();
  set::MultiSampleSet out(name, std::move(samples), std::move(regions), max_bytes);
  out.load_ms =
      load_ms + std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - copies_start).count();
  load_ms = out.load_ms;
  const std::string silent_text = silent ? fmt::format(", {} silent", silent) : "";
  // The summary goes in front of the warnings already collected.
  report.insert(report.begin(),
                {"info", fmt::format("Loaded {}: {} regions{}, {} samples, {:.1f} MB in {:.0f} ms", name, region_count,
                                     silent_text, out.samples.size(), static_cast<double>(out.bytes()) / 1048576.0,
                                     load_ms)});
  out.report = std::move(report);
  return out;
}

}  // namespace dsp::instruments::multisampler::build

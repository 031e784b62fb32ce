/*
 * Fills one ExportMaterial with literal values, apart from the transcript, which a loop generates,
 * and returns it by value so that each caller can change its own copy. The speakers are set on the
 * meeting and copied to the transcript, whose segments refer to them by the ids 0 to 2. The
 * minutes are built apart and assigned to the material once all their blocks are in place.
 */
#pragma once

// A rich meeting for checking real documents and measuring the exports:
// every block kind, Chinese and English text, a character XML refuses in a
// figure, notes in Markdown and a two-hour transcript.

#include <string>

#include "app/export/material.h"

namespace app::testing {

inline exports::ExportMaterial rich_meeting() {
    namespace m = domain::minutes;
    using C = m::BlockContent;
    exports::ExportMaterial material;
    material.meeting.title = "产品评审会 Product Review";
    // Milliseconds since the Unix epoch; this is 2025-03-04 14:30 in Shanghai.
    material.meeting.started_at = 1741069800000;
    material.meeting.duration_ms = 7'200'000;
    material.meeting.speakers = {{0, "张三", true}, {1, "Alice", true}, {2, "说话人 3", false}};
    material.transcript.speakers = material.meeting.speakers;

    m::Minutes minutes;
    minutes.tldr = "确定三季度发布范围，预算增加 15%。";
    minutes.keywords = {"Q3 预算", "发布"};
    const std::vector<m::Ref> r{{1, 12'000}};
    // Every block gets the same id "b", so this material cannot show whether code tells blocks
    // apart by id.
    const auto b = [](C::Variant v) { return m::Block{"b", {std::move(v)}}; };
    // Optional parts occur both filled and empty: an action without an owner, a timeline entry
    // without a detail, points without references.
    minutes.blocks = {
        b(C::Topic{"发布范围 Release scope", "讨论了三季度的发布内容。", {{"保留核心功能 core features", r}},
                   {{"风险评估", {{"人手不足", r}}}}}),
        b(C::Conclusions{{{"三季度按期发布", r}, {"预算增加 15%", {}}}}),
        b(C::Decisions{{{"采用方案 B", r}}}),
        b(C::Actions{{{"a1", "写发布说明 release notes", "Alice", "2025-03-14", false, r},
                      {"a2", "确认预算", std::nullopt, "2025-12-01", true, {}}}}),
        b(C::Risks{{{"供应商延期", r}}}),
        b(C::Questions{{{"是否需要外部审计？", {}}}}),
        b(C::Quotes{{{"张三", "先把核心做好，再谈扩展。", r}}}),
        b(C::Timeline{"里程碑", {{"3 月 14 日", "代码冻结", "只修缺陷", r}, {"4 月 1 日", "发布", std::nullopt, {}}}}),
        b(C::Comparison{"方案对比", {"成本", "周期", "风险"}, {{"方案 A", {"高", "6 周", "低"}, {}}, {"方案 B", {"中", "4 周", "中"}, {}}}, "选择方案 B"}),
        b(C::Chart{"季度收入", m::ChartKind::bar, "万元", {"一季度", "二季度", "三季度\x01"}, {{"收入", {120.0, 150.5, 180.0}}}, "估算", {}}),
        b(C::Chart{"预算占比", m::ChartKind::pie, "%", {"研发", "市场", "运营"}, {{"占比", {50.0, 30.0, 20.0}}}, std::nullopt, {}}),
        b(C::Flow{"发布流程", {{"提交", "代码评审", {}}, {"测试", std::nullopt, {}}, {"上线", std::nullopt, {}}}}),
        b(C::Mindmap{"要点导图", {"发布", {{"范围", {{"核心功能", {}}, {"扩展功能", {}}}}, {"预算", {}}, {"风险", {}}}}}),
        b(C::Fishbone{"发布延期", {{"人", {{"人手不足", {}}}}, {"流程", {{"评审太慢", {}}, {"测试环境不稳定", {}}}}, {"工具", {}}}}),
    };
    material.minutes = minutes;
    material.notes =
        "# 我的笔记\n\n会后**跟进**预算，见 [方案](https://example.com/plan)。\n\n3. 第三\n4. 第四\n\n- [x] 已通知\n- [ ] 待确认\n\n"
        "> 引用\n\n```\nline one\nline two\n```\n\n| 项 | 值 |\n|---|---|\n| 成本 | 高 |\n";

    // Two hours of talk: one sentence every 6 s, speakers taking turns.
    const char* lines[] = {"我们先看一下发布的范围，确认哪些功能必须在三季度完成。",
                           "I think the core features should ship first, and the rest can follow.",
                           "预算方面需要再增加一些，市场推广的费用还没有算进去。"};
    for (std::uint32_t i = 0; i < 1200; ++i) {
        // The last sentence, i = 1199, runs from 7,194,000 to 7,199,500 ms and so ends within the
        // 7,200,000 ms set as the duration.
        const std::uint32_t start = i * 6000;
        // Integer division keeps a speaker for four sentences: i = 3 gives id 0, i = 4 gives id 1,
        // i = 12 gives id 0 again. Segment ids count from 1.
        material.transcript.segments.push_back({i + 1, (i / 4) % 3, start, start + 5500, lines[i % 3]});
    }
    material.include_transcript = true;
    return material;
}

}  // namespace app::testing

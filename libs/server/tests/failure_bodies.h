#pragma once

// Failure bodies that many routes answer with, byte for byte.

#include <string_view>

namespace server::testkit {

inline constexpr std::string_view invalid_body = R"({"code":"invalid","message":"请求格式无效"})";
inline constexpr std::string_view gone_body = R"({"code":"not_found","message":"会议不存在或已删除"})";

}  // namespace server::testkit

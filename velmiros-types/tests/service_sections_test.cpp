// The top-level service sections of config.toml: every key read from one fixture, the defaults
// of an absent, empty or positional section, and the error texts of wrong values.
#include <gtest/gtest.h>

#include <map>

#include "config_section_support.hpp"
#include "velmiros/types/config/security_shell_guards.hpp"

namespace velmiros::types {
namespace {

using testing::error_text_of;
using testing::ErrorText;
using testing::read_section;

class ServiceSectionsFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    document_ = new Value(testing::fixture_document("service_sections.toml"));
  }
  static void TearDownTestSuite() {
    delete document_;
    document_ = nullptr;
  }
  template <typename T>
  static T section(testing::SectionReader<T> reader, std::string_view path) {
    auto result = testing::read_section_of(reader, path, *document_);
    EXPECT_TRUE(result) << (result ? "" : result.error().config_text());
    return result ? *result : T{};
  }
  static Value* document_;
};
Value* ServiceSectionsFixture::document_ = nullptr;

TEST_F(ServiceSectionsFixture, SecuritySetsEveryKey) {
  auto guards = section(read_security_shell_guards, "security");
  EXPECT_EQ(guards.shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(guards.shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_EQ(guards.extra_allowed_path_prefixes,
            (std::vector<std::string>{"/opt/tools", "/srv/data"}));
}

// An empty table and an empty array both stand for "every key at its default".
template <typename T>
void expect_empty_forms_are_default(testing::SectionReader<T> reader, std::string_view key) {
  SCOPED_TRACE(key);
  const std::string table = "[" + std::string(key) + "]\n";
  const std::string array = std::string(key) + " = []\n";
  auto from_table = read_section(reader, key, table);
  auto from_array = read_section(reader, key, array);
  ASSERT_TRUE(from_table) << from_table.error().config_text();
  ASSERT_TRUE(from_array) << from_array.error().config_text();
  EXPECT_TRUE(*from_table == T{});
  EXPECT_TRUE(*from_array == T{});
}

TEST(ServiceSections, EmptyTableAndEmptyArrayGiveTheDefaults) {
  expect_empty_forms_are_default(read_security_shell_guards, "security");
}

TEST(ServiceSections, Defaults) {
  const SecurityShellGuards guards;
  EXPECT_FALSE(guards.shell_path_guard);
  EXPECT_FALSE(guards.shell_pid_guard);
  EXPECT_TRUE(guards.extra_allowed_path_prefixes.empty());
}

TEST(ServiceSections, SecurityForms) {
  auto table_form = read_section(read_security_shell_guards, "security",
                                 "security.shell_path_guard.enforce = {}");
  ASSERT_TRUE(table_form) << table_form.error().config_text();
  EXPECT_EQ(table_form->shell_path_guard, ShellPathGuardMode::Enforce);
  EXPECT_FALSE(table_form->shell_pid_guard);

  auto positional = read_section(read_security_shell_guards, "security",
                                 R"(security = ["warn", "enforce", ["/opt"]])");
  ASSERT_TRUE(positional) << positional.error().config_text();
  EXPECT_EQ(positional->shell_path_guard, ShellPathGuardMode::Warn);
  EXPECT_EQ(positional->shell_pid_guard, ShellPidGuardMode::Enforce);
  EXPECT_EQ(positional->extra_allowed_path_prefixes, std::vector<std::string>{"/opt"});
}

TEST(ServiceSections, ErrorTexts) {
  const std::map<std::string_view, ErrorText> readers = {
      {"security", error_text_of(read_security_shell_guards)},
  };
  struct Case {
    std::string_view section;
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"security", "[security]\nshell_path_guard = \"block\"",
       "unknown variant `block`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      // "warn" belongs to the path guard only.
      {"security", "[security]\nshell_pid_guard = \"warn\"",
       "unknown variant `warn`, expected `off` or `enforce`\nin `security.shell_pid_guard`\n"},
      {"security", "[security]\nshell_path_guard = \"Warn\"",
       "unknown variant `Warn`, expected one of `off`, `warn`, `enforce`\n"
       "in `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = 1",
       "invalid type: unit variant, expected string only\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = {}",
       "wanted exactly 1 element, found 0 elements\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { off = {}, warn = {} }",
       "wanted exactly 1 element, more than 1 element\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nshell_path_guard = { warn = [1] }",
       "expected empty array\nin `security.shell_path_guard`\n"},
      {"security", "[security]\nextra_allowed_path_prefixes = \"/opt\"",
       "invalid type: string \"/opt\", expected a sequence\n"
       "in `security.extra_allowed_path_prefixes`\n"},
      {"security", "security = \"on\"",
       "invalid type: string \"on\", expected struct SecurityShellGuards\nin `security`\n"},
      {"security", "security = [\"off\", \"off\", [], 1]",
       "invalid length 4, expected fewer elements in array\nin `security`\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.toml);
    EXPECT_EQ(readers.at(c.section)(c.section, c.toml), c.error);
  }
}

}  // namespace
}  // namespace velmiros::types

// Formats that must not compile, one to a line. The comment that ends such a line
// names what the compiler's messages about that line hold; format_check.sh checks
// that exactly these lines fail to compile, each for its reason.
#include <string>
#include <vector>

#include "service/init/zeebe/job.h"
#include "service/logger/logger.h"
#include "service/util/strfmt/strfmt.h"

namespace fennick {
namespace {

struct Opaque {};
struct MessageByValue {
  std::string Message() const { return "m"; }
};

void badFormats(const errors::Error& err, const json::Value& value, const std::string& text,
                zeebe::JobClient& client, const zeebe::Job& job) {
  using strfmt::Format;
  // More verbs than arguments, or more arguments than verbs; "%%" takes none.
  (void)Format("%s and %s", "a");  // expect: FormatHasMoreVerbsThanArguments
  (void)Format("n=%d");            // expect: FormatHasMoreVerbsThanArguments
  (void)Format("%s", "a", "b");    // expect: FormatHasMoreArgumentsThanVerbs
  (void)Format("x", 1.5);          // expect: FormatHasMoreArgumentsThanVerbs
  (void)Format("100%%", 1);        // expect: FormatHasMoreArgumentsThanVerbs

  // A verb that does not print its argument, whatever the flags.
  (void)Format("%d", "x");        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%d", text);       // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%d", 1.5);        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%d", true);       // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%d", err);        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%s", 5);          // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%-8s", 5u);       // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%s", true);       // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%t", 1);          // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%x", 1.5);        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%q", 1.5);        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%.2f", 1);        // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%s %d", 1, "x");  // expect: FormatVerbDoesNotFitItsArgument
  (void)Format("%d %s", 1, 2);    // expect: FormatVerbDoesNotFitItsArgument

  // Verbs the formatter does not know, for any argument.
  (void)Format("%z", 1);      // expect: FormatVerbIsUnknown
  (void)Format("%z", value);  // expect: FormatVerbIsUnknown
  (void)Format("%*d", 5, 1);  // expect: FormatVerbIsUnknown
  (void)Format("%c", 65);     // expect: FormatVerbIsUnknown
  (void)Format("%中", 1);     // expect: FormatVerbIsUnknown

  // A format that ends before its verb.
  (void)Format("abc%");     // expect: FormatEndsInsideADirective
  (void)Format("%-5.", 1);  // expect: FormatEndsInsideADirective

  // Values the formatter cannot take: a type it does not know, a char (a number
  // or a letter?), and values whose text would be a temporary, gone before the
  // text is made (a Message() returned by value, a value converted to JSON).
  (void)Format("%v", Opaque{});                // expect: FormatArgumentCannotBeFormatted
  (void)Format("%v", MessageByValue{});        // expect: FormatArgumentCannotBeFormatted
  (void)Format("%v", 'c');                     // expect: FormatArgumentCannotBeFormatted
  (void)Format("%v", std::vector<int>{1, 2});  // expect: FormatArgumentCannotBeFormatted

  // A format that is not a constant needs strfmt::RuntimeFormat.
  (void)Format(text);  // expect: constant expression

  // Every other function that takes a format checks it the same way.
  (void)errors::Errorf("%d", "x");                        // expect: FormatVerbDoesNotFitItsArgument
  (void)errors::NewResponse(500, 500, "a %s", "b", "c");  // expect: FormatHasMoreArgumentsThanVerbs
  (void)errors::New400Response("count %d");               // expect: FormatHasMoreVerbsThanArguments
  logger::Errorf("lost %d");                              // expect: FormatHasMoreVerbsThanArguments
  logger::WithContext({}).Infof("%s", 1);                 // expect: FormatVerbDoesNotFitItsArgument
  (void)zeebe::FailJob(client, job, "%s");                // expect: FormatHasMoreVerbsThanArguments

  // The format of Wrap: a prefix without directives, then "%s" or "%v".
  (void)err.Wrap("x %d");      // expect: WrapFormatMustEndInPercentSOrV
  (void)err.Wrap("x %s y");    // expect: WrapFormatMustEndInPercentSOrV
  (void)err.Wrap("x %5s");     // expect: WrapFormatMustEndInPercentSOrV
  (void)err.Wrap("x");         // expect: WrapFormatMustEndInPercentSOrV
  (void)err.Wrap("%s: %s");    // expect: WrapFormatPrefixMustHoldNoPercent
  (void)err.Wrap("100%% %s");  // expect: WrapFormatPrefixMustHoldNoPercent
}

}  // namespace
}  // namespace fennick

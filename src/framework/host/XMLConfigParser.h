// Reads an application configuration written in XML:
//
//   <Application appcode="APP">                    appcode mandatory
//     <SearchPaths><Path path="..."/></SearchPaths>  first SearchPaths only; appended in order
//                                                    after the two default folders
//     <MessageBus/>                                  no longer supported: logged and ignored
//     <Modules>                                      first Modules only
//       <Module name="..." binary_file="..."         name and binary_file mandatory; also
//               config_file config_path binary_path log_group_name start_type (default
//               "delayed" when absent) factory_enabled>
//         <Subscription name="..." trigger_load="true" session_filter="false"/>
//         <RegexSubscription name="..."/>
//       </Module>
//     </Modules>
//   </Application>
//
// Names are case-sensitive; other elements and attributes are ignored. A boolean is true when its
// value is exactly "true" or "1". One leading U+FEFF is skipped.
//
// Files are read one byte per character, so the text is 8-bit: a character above U+00FF (in the
// text or as a character reference) is refused as a data error, since the XML reader works on
// the low byte of each character. A UTF-8 byte-order mark read that way is refused too.
//
// A text longer than 1 Mi characters, or one that nests elements more than 32 levels deep, is
// refused as a data error before it is read (a configuration is a few levels deep; the XML
// reader descends one call per level).
//
// Results: 0; MODULE_STATUS_UNSUCCESSFUL (the text could not be copied); MODULE_STATUS_DATA_ERROR
// (not well-formed; closing tags are checked; beyond the bounds); MODULE_STATUS_NOT_FOUND (a
// mandatory element or attribute is missing). One bad module or subscription fails the whole text.
#pragma once

#include "framework/host/AppConfigParser.h"

namespace Ostrand {

class XMLConfigParser : public AppConfigParser {
public:
    ModuleStatus parse(const std::u16string& text, AppConfig& config) override;
};

}  // namespace Ostrand

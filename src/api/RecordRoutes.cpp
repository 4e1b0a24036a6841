// The message list, the event log and the grow diary.

#include <algorithm>
#include <memory>

#include "api/Api.h"
#include "api/JsonAnswer.h"
#include "controller/JsonNumbers.h"
#include "records/Diary.h"
#include "records/MessageService.h"

namespace vt {

// The big lists are written element by element (or straight from their owner) into the
// answer: no JSON copy of a whole list is built on the way.
void Api::getMessages(const httplib::Request&, httplib::Response& response) {
    std::string text = "[";
    for (const Message& message : messageService.getMessages()) {
        if (text.size() > 1)
            text += ',';
        text += jsonText(nlohmann::json(message));
    }
    text += ']';
    answerJsonText(response, std::move(text));
}

void Api::postMessages(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    messageService.deleteMessage(jsonToU32Saturated(body["id"]));
    answerEmptyObject(response);
}

void Api::getLog(const httplib::Request&, httplib::Response& response) {
    nlohmann::json list = nlohmann::json::array();
    for (const LogEntry& entry : messageService.getLog())
        list.push_back(entry);
    answerJson(response, list, 2);
}

// Sent from the diary's shared text, 64 KiB at a time: readers at once hold one copy, not one
// each.
void Api::getDiary(const httplib::Request&, httplib::Response& response) {
    std::shared_ptr<const std::string> text = diary.sharedText();
    const std::size_t length = text->size();
    response.set_content_provider(
        length, JSON_CONTENT_TYPE,
        [text = std::move(text)](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
            return sink.write(text->data() + offset, std::min<std::size_t>(left, 64 * 1024));
        });
}

// The note and the entry id are plain values handed to the diary: neither ever names a file
// or goes into a command.
void Api::postDiaryMessage(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    try {
        diary.addMessage(body["message"].get<std::string>());
    } catch (const Diary::NoteTooLong& refused) {
        answerError(response, 413, refused.what());
        return;
    }
    answerEmptyObject(response);
}

void Api::postDiaryDelete(const httplib::Request& request, httplib::Response& response) {
    nlohmann::json body = parseBody(request);
    diary.deleteEntry(body["uuid"].get<std::string>());
    answerEmptyObject(response);
}

void Api::postDiaryClear(const httplib::Request&, httplib::Response&) {
    diary.clear();
}

}  // namespace vt

/*
 * Builds a fake chat application on a FakeDesktop: a window with a conversation group, a settable
 * composer that holds focus, and a send button. Submitting non-empty composer text records it and
 * appends a message row, and pressing send asks the desktop to submit the composer. `reply` adds
 * one row the first time and only updates that row's value afterwards.
 */
#include "support/fake_chat_app.h"

namespace deskwave::testing {

FakeElementPtr FakeChatApp::addMessage(const std::string& text) {
  // Rows are stacked 40 apart starting at 60, so with two existing rows the third sits at y 140.
  const double y = 60 + 40 * static_cast<double>(conversation->children.size());
  auto row = staticText(text, kComposerX + 20, y);
  row->sized(kComposerWidth - 40, 30);
  conversation->add(row);
  return row;
}

void FakeChatApp::reply(const std::string& text) {
  // The reply row is created once; later replies overwrite its value instead of adding rows.
  if (!replyRow_) replyRow_ = addMessage(text);
  replyRow_->value = text;
}

std::shared_ptr<FakeChatApp> addChatApp(FakeDesktop& desktop, RunningApplication info, SubmitOn submitOn) {
  auto chat = std::make_shared<FakeChatApp>();
  chat->app = &desktop.addApp(std::move(info));
  chat->window = element(Role::window, chat->app->info.name + " window");
  chat->window->at(0, 0).sized(800, 900);
  chat->conversation = element(Role::group, "conversation");
  chat->conversation->at(FakeChatApp::kComposerX, 50).sized(FakeChatApp::kComposerWidth, 700);
  chat->composer = element(Role::textArea, "composer");
  chat->composer->at(FakeChatApp::kComposerX, FakeChatApp::kComposerY)
      .sized(FakeChatApp::kComposerWidth, FakeChatApp::kComposerHeight)
      .withValue("");
  chat->composer->settable = true;
  chat->composer->submitOn = submitOn;
  chat->sendButton = element(Role::button, "send");
  chat->sendButton->withTitle("Send").at(660, 815).sized(30, 30);
  chat->window->add(chat->conversation).add(chat->composer).add(chat->sendButton);
  chat->app->windows.push_back(chat->window);
  chat->app->focused = chat->composer;

  // The callbacks hold a weak pointer, so elements owned by the app do not keep the app alive.
  const std::weak_ptr<FakeChatApp> weak = chat;
  chat->composer->onSubmit = [weak](const std::string& text) {
    auto self = weak.lock();
    if (self && !text.empty()) {
      self->submitted.push_back(text);
      self->addMessage(text);
    }
  };
  // `desktop` is captured by reference and must outlive any press of the button.
  chat->sendButton->onPress = [weak, &desktop] {
    if (auto self = weak.lock()) desktop.submit(self->composer);
  };
  return chat;
}

}  // namespace deskwave::testing

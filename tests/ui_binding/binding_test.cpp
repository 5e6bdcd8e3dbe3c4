/*
 * Tests how Binding connects a key or dotted key path on a plat::Observable to a setter owned by a
 * QObject. The setter runs once at bind time and again after each change. The Model double
 * brackets every store in willChangeValueForKey/didChangeValueForKey, and those are the
 * notifications the binding reacts to. A binding ends when it is unbound or its owner is
 * destroyed. bindControl adds a write-back from a Qt signal that is not triggered by the binding's
 * own update. Changes made on another thread reach the setter on the owner's thread, once, with
 * the latest value.
 */
#include "ui/Binding.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QThread>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "plat/observable.h"

namespace {

using velt::ui::Binding;

// An observable with settable values and one child object under "child".
class Model : public plat::Observable {
  public:
    // A missing key gives a default plat::Value, which text() below turns into an empty label.
    plat::Value valueForKey(std::string_view key) const override {
        const auto found = values.find(std::string(key));
        return found == values.end() ? plat::Value() : found->second;
    }
    // Only the key "child" leads to another observable, so "child.title" is the one key path these
    // tests can follow; any other first segment ends the path at nullptr.
    plat::Observable* observableForKey(std::string_view key) const override {
        return key == "child" ? child : nullptr;
    }
    void set(const std::string& key, plat::Value value) {
        // The will/did pair must surround the store; the binding reads the new value only after
        // didChangeValueForKey.
        willChangeValueForKey(key);
        values[key] = std::move(value);
        didChangeValueForKey(key);
    }
    // Replacing the child is itself a change of "child", which makes a binding on "child.title"
    // re-resolve the path to the new object.
    void setChild(Model* next) {
        willChangeValueForKey("child");
        child = next;
        didChangeValueForKey("child");
    }

    std::map<std::string, plat::Value> values;
    Model* child = nullptr;
};

// Anything that is not a string, including a null or missing value, becomes an empty QString.
QString text(const plat::Value& value) {
    return value.asString() ? QString::fromStdString(*value.asString()) : QString();
}

TEST(Binding, ShowsTheCurrentValueAtOnceAndEveryChangeAfter) {
    Model model;
    model.set("name", "first");
    QLabel label;
    // bind calls the setter at once with the current value, so the label reads "first" before any
    // change.
    Binding::bind(&label, model, "name", [&](const plat::Value& v) { label.setText(text(v)); });
    EXPECT_EQ(label.text(), "first");
    model.set("name", "second");
    EXPECT_EQ(label.text(), "second");
    model.set("name", nullptr);
    EXPECT_EQ(label.text(), "");
}

TEST(Binding, FollowsAKeyPathToTheNewObjectWhenAnObjectOnTheWayChanges) {
    Model root;
    Model first;
    Model second;
    first.set("title", "one");
    second.set("title", "two");
    root.setChild(&first);
    QLabel label;
    Binding::bind(&label, root, "child.title",
                  [&](const plat::Value& v) { label.setText(text(v)); });
    EXPECT_EQ(label.text(), "one");
    root.setChild(&second);
    EXPECT_EQ(label.text(), "two");
    // After the switch, the old child is no longer observed, so its change must not reach the
    // label.
    first.set("title", "stale");
    EXPECT_EQ(label.text(), "two");
    second.set("title", "three");
    EXPECT_EQ(label.text(), "three");
    // With the path broken at "child", the setter gets an empty value and the label clears.
    root.setChild(nullptr);
    EXPECT_EQ(label.text(), "");
}

TEST(Binding, EndsWithItsOwnerAndWithUnbind) {
    Model model;
    model.set("n", 1);
    int calls = 0;
    auto owner = std::make_unique<QObject>();
    Binding::bind(owner.get(), model, "n", [&](const plat::Value&) { ++calls; });
    Binding* early =
        Binding::bind(owner.get(), model, "n", [&](const plat::Value&) { calls += 100; });
    // Each bind calls its setter once at bind time: 1 from the first binding plus 100 from the
    // second gives 101.
    EXPECT_EQ(calls, 101);
    early->unbind();
    EXPECT_FALSE(early->isBound());
    model.set("n", 2);
    // Only the first binding is still live after unbind, so one change adds 1: 101 + 1 = 102.
    EXPECT_EQ(calls, 102);
    // Destroying the owner must end the remaining binding too; the setter's captured references
    // stay valid here only because the test owns them.
    owner.reset();
    // The setter's captures would be gone with a real owner; nothing may call it now.
    model.set("n", 3);
    EXPECT_EQ(calls, 102);
}

TEST(Binding, AControlWritesThePersonsChangeBackButNotTheEchoOfItsOwnWrite) {
    Model model;
    model.set("on", false);
    QCheckBox box;
    int writes = 0;
    // The arguments are owner, source, key, setter, then the signal's sender and signal, then the
    // write-back that receives the signal's argument.
    Binding::bindControl(
        &box, model, "on",
        [&](const plat::Value& v) { box.setChecked(v.boolValue().value_or(false)); }, &box,
        &QCheckBox::toggled,
        [&](bool on) {
            ++writes;
            // The source refuses to turn it on twice: it stores what it takes.
            model.set("on", on);
        });
    EXPECT_FALSE(box.isChecked());
    // The click emits toggled(true), which writes true to the model; the model's change then
    // reaches setChecked(true), and that update must not produce a second write.
    box.click();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(model.values["on"], plat::Value(true));
    EXPECT_TRUE(box.isChecked());
    // A change of the source moves the control without a write back.
    model.set("on", false);
    EXPECT_FALSE(box.isChecked());
    EXPECT_EQ(writes, 1);
    box.click();
    EXPECT_EQ(writes, 2);
}

TEST(Binding, AChangeFromAnotherThreadIsShownOnTheOwnersThreadWithTheLatestValue) {
    Model model;
    model.set("n", 0);
    QObject owner;
    std::vector<std::pair<std::thread::id, plat::Value>> shown;
    Binding::bind(&owner, model, "n",
                  [&](const plat::Value& v) { shown.emplace_back(std::this_thread::get_id(), v); });
    ASSERT_EQ(shown.size(), 1u);
    // Two changes on a thread that is not the owner's; neither may call the setter on this thread.
    std::thread writer([&] {
        model.set("n", 1);
        model.set("n", 2);
    });
    writer.join();
    // Nothing ran on the writer's thread.
    ASSERT_EQ(shown.size(), 1u);
    // Delivery is queued to the owner's thread, and the two changes collapse into one call
    // carrying the latest value, 2. The count goes from 1 to 2, not to 3.
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].first, std::this_thread::get_id());
    EXPECT_EQ(shown[1].second, plat::Value(2));
}

}  // namespace

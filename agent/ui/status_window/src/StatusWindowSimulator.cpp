/*
 * Builds a Qt window for overriding fields of a simulated client status. Each row of a fixed table
 * gets either a combo box or, when the row lists no choices, a text field. The combo box holds a
 * "Real value" entry followed by the row's choices. Edits made by the user set an override on the
 * status, or clear it. showOverrides copies the status's current overrides back into the editors,
 * with showing_ raised so the signals that copying fires write nothing back. Reset clears the
 * overrides and redisplays them, and closing the window calls the owner's closed callback from an
 * event filter.
 */
#include "StatusWindowSimulator.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <vector>

#include "qlnkit/QLKClientStatus.h"
#include "ui_ClientStatusSimulator.h"

namespace velt {

namespace {

// One row of the window: a key of the client status and the values it may be given. A key with
// no choices takes text.
struct Row {
    const char* key;
    std::vector<std::pair<const char*, plat::Value>> choices;
};

// Built once on first use and kept for the program's life; the combo-box handlers hold references
// to its rows. Its order is also the order of ui_->editors.
const std::vector<Row>& rows() {
    static const std::vector<Row> table{
        {"isClientStatusReady", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
        {"networkConnectivity",
         {{"0 none", plat::Value(std::int64_t{0})},
          {"1 no Internet", plat::Value(std::int64_t{1})},
          {"2 connected", plat::Value(std::int64_t{2})}}},
        {"networkKind",
         {{"0 none", plat::Value(std::int64_t{0})},
          {"1 Wi-Fi", plat::Value(std::int64_t{1})},
          {"2 cellular", plat::Value(std::int64_t{2})},
          {"3 Ethernet", plat::Value(std::int64_t{3})},
          {"4 other", plat::Value(std::int64_t{4})}}},
        {"networkName", {}},
        {"networkTrust",
         {{"0 untrusted", plat::Value(std::int64_t{0})},
          {"1 trusted by name", plat::Value(std::int64_t{1})},
          {"2 VPN or not Wi-Fi", plat::Value(std::int64_t{2})},
          {"3 password", plat::Value(std::int64_t{3})}}},
        {"isBehindCaptivePortal", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
        {"isVeltBlocked", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
        {"isOverveltEngaged", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
        {"veltConnectionStatus",
         {{"0 off", plat::Value(std::int64_t{0})},
          {"1 connecting", plat::Value(std::int64_t{1})},
          {"2 connected", plat::Value(std::int64_t{2})},
          {"3 refreshing", plat::Value(std::int64_t{3})}}},
        {"destination", {}},
        {"isAccountForbidden", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
        {"needsSettingsSync", {{"NO", plat::Value(false)}, {"YES", plat::Value(true)}}},
    };
    return table;
}

// Index 0 of every combo box and the placeholder of every text field; choosing it, or emptying the
// text, removes the override.
constexpr const char* kRealValue = "Real value";

}  // namespace

struct StatusWindowSimulator::Ui {
    ::Ui::ClientStatusSimulator form;
    std::unique_ptr<QWidget> window;
    // Filled in rows() order, so showOverrides pairs editors[i] with rows()[i] by index.
    std::vector<QWidget*> editors;  // per row: a QComboBox or a QLineEdit
};

StatusWindowSimulator::StatusWindowSimulator(std::shared_ptr<QLKSimulatedClientStatus> status,
                                             std::function<void()> closed)
    : ui_(std::make_unique<Ui>()), status_(std::move(status)), closed_(std::move(closed)) {
    build();
}

// Removes the filter before ui_ and its window are destroyed, so events the window sends while it
// goes away do not reach this object.
StatusWindowSimulator::~StatusWindowSimulator() {
    if (ui_->window) {
        ui_->window->removeEventFilter(this);
    }
}

QWidget* StatusWindowSimulator::window() const {
    return ui_->window.get();
}

void StatusWindowSimulator::show() {
    ui_->window->show();
    ui_->window->raise();
    ui_->window->activateWindow();
}

// The status may be null; the edit handlers then ignore edits, and the editors show every row as
// "Real value".
void StatusWindowSimulator::setClientStatus(std::shared_ptr<QLKSimulatedClientStatus> status) {
    status_ = std::move(status);
    showOverrides();
}

void StatusWindowSimulator::build() {
    ui_->window = std::make_unique<QWidget>();
    ui_->form.setupUi(ui_->window.get());
    // Closing only hides the window, so the unique_ptr stays its sole owner and show() can reopen
    // it.
    ui_->window->setAttribute(Qt::WA_DeleteOnClose, false);
    ui_->window->installEventFilter(this);
    for (const Row& row : rows()) {
        // Copied so the lambdas own the key, independent of the table's char pointer.
        const std::string key = row.key;
        if (row.choices.empty()) {
            auto* field = new QLineEdit(ui_->window.get());
            field->setObjectName(QString::fromUtf8(row.key));
            field->setPlaceholderText(QString::fromUtf8(kRealValue));
            connect(field, &QLineEdit::textEdited, this, [this, key](const QString& text) {
                if (showing_ || !status_) {
                    return;
                }
                // Any non-empty text becomes a string override, numbers included; empty text
                // removes the override.
                if (text.isEmpty()) {
                    status_->setNilValueForKey(key);
                } else {
                    status_->setValueForKey(plat::Value(text.toStdString()), key);
                }
            });
            ui_->form.overrides->addRow(QString::fromUtf8(row.key), field);
            ui_->editors.push_back(field);
            continue;
        }
        auto* box = new QComboBox(ui_->window.get());
        box->setObjectName(QString::fromUtf8(row.key));
        box->addItem(QString::fromUtf8(kRealValue));
        for (const auto& choice : row.choices) {
            box->addItem(QString::fromUtf8(choice.first));
        }
        // row refers into the static table, so the reference outlives the box.
        connect(box, &QComboBox::currentIndexChanged, this, [this, key, &row](int index) {
            if (showing_ || !status_) {
                return;
            }
            // Index 0 is "Real value", and -1 occurs when the box has no selection; both clear the
            // override. For example, picking "2 cellular" in networkKind is index 3, which selects
            // choices[2] and sets the integer 2.
            if (index <= 0) {
                status_->setNilValueForKey(key);
            } else {
                status_->setValueForKey(row.choices[static_cast<std::size_t>(index - 1)].second,
                                        key);
            }
        });
        ui_->form.overrides->addRow(QString::fromUtf8(row.key), box);
        ui_->editors.push_back(box);
    }
    connect(ui_->form.buttons->button(QDialogButtonBox::Reset), &QPushButton::clicked, this,
            [this] {
                if (status_) {
                    status_->reset();
                }
                showOverrides();
            });
    // Closing through the button raises a close event, which reaches eventFilter like any other
    // close.
    connect(ui_->form.buttons->button(QDialogButtonBox::Close), &QPushButton::clicked,
            ui_->window.get(), &QWidget::close);
    showOverrides();
}

void StatusWindowSimulator::showOverrides() {
    // setCurrentIndex emits currentIndexChanged, and without this flag each redisplay would write
    // its own values back as overrides.
    showing_ = true;
    const auto& table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        const plat::Value* value = nullptr;
        if (status_) {
            const auto& overridden = status_->overriddenValues();
            const auto found = overridden.find(table[i].key);
            value = found == overridden.end() ? nullptr : &found->second;
        }
        // A text field shows only string overrides; an override of another type shows as empty.
        if (auto* field = qobject_cast<QLineEdit*>(ui_->editors[i])) {
            field->setText(value && value->asString() ? QString::fromStdString(*value->asString())
                                                      : QString());
            continue;
        }
        auto* box = static_cast<QComboBox*>(ui_->editors[i]);
        int index = 0;
        // No override, or a value matching no choice, leaves index 0. For example, a networkTrust
        // override of 3 matches choices[3] and selects index 4.
        for (std::size_t c = 0; value != nullptr && c < table[i].choices.size(); ++c) {
            if (table[i].choices[c].second == *value) {
                index = static_cast<int>(c) + 1;
            }
        }
        box->setCurrentIndex(index);
    }
    showing_ = false;
}

bool StatusWindowSimulator::eventFilter(QObject* watched, QEvent* event) {
    if (watched == ui_->window.get() && event->type() == QEvent::Close) {
        if (closed_) {
            // The owner drops this object; the call is the last thing done here.
            auto closed = closed_;
            closed();
        }
    }
    // The event is not consumed, so the window still closes, which with delete-on-close off means
    // it hides.
    return QObject::eventFilter(watched, event);
}

}  // namespace velt

// Diy.exe: the personalisation editor. It opens the per-user copy of the
// personalisation package (Res.7z, unpacked with the program's resource
// password), lists its items with check boxes as the user's choices file
// selects them, and on OK writes the choices into Custom\MYSET. Cancel
// writes nothing.
//
// VLM_DIY_SCREENSHOT=<host file>: once the dialog is on screen it is saved
// as a PNG there and the dialog closes as if cancelled (for the docs and
// the tests; the dialog cannot be driven from another process otherwise).
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/app_config.h"
#include "diy/diy_model.h"
#include "platform/platform.h"
#include "platform/winpath.h"
#include "tools/custom_diy_class.h"
#include "tools/seven_zip_class.h"

namespace {

using namespace vlm;
namespace wp = vlm::platform::winpath;

const QString kTitle = QString::fromUtf8("个性化设置");

QString Text(const std::string& utf8) { return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())); }

// The program folder: Diy.exe sits in its Data\Bin\.
std::string ProgramDir() {
  auto args = wp::SplitCommandLine(platform::Current().processes.GetCommandLine());
  if (args.empty()) return {};
  return wp::Parent(wp::Parent(wp::Parent(args[0])));
}

class DiyDialog : public QDialog {
 public:
  explicit DiyDialog(std::vector<diy::TDiyItem> items) : items_(std::move(items)) {
    setWindowTitle(kTitle);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromUtf8("请选择要写入启动介质的项目："), this));

    auto* list = new QWidget(this);
    auto* listLayout = new QVBoxLayout(list);
    for (const auto& item : items_) {
      auto* box = new QCheckBox(Text(item.Name), list);
      box->setChecked(item.Chosen);
      if (!item.Images.empty()) {
        std::string pictures;
        for (const auto& p : item.Images) pictures += (pictures.empty() ? "" : "、") + p;
        box->setToolTip(QString::fromUtf8("图片：") + Text(pictures));
      }
      listLayout->addWidget(box);
      boxes_.push_back(box);
    }
    if (items_.empty()) listLayout->addWidget(new QLabel(QString::fromUtf8("资源包中没有可选的项目。"), list));
    listLayout->addStretch(1);
    auto* scroll = new QScrollArea(this);
    scroll->setWidget(list);
    scroll->setWidgetResizable(true);
    layout->addWidget(scroll, 1);

    auto* all = new QPushButton(QString::fromUtf8("全选"), this);
    auto* none = new QPushButton(QString::fromUtf8("全不选"), this);
    auto* buttons = new QDialogButtonBox(this);
    buttons->addButton(QString::fromUtf8("确定"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QString::fromUtf8("取消"), QDialogButtonBox::RejectRole);
    auto* row = new QHBoxLayout();
    row->addWidget(all);
    row->addWidget(none);
    row->addStretch(1);
    row->addWidget(buttons);
    layout->addLayout(row);

    connect(all, &QPushButton::clicked, this, [this] { SetAll(true); });
    connect(none, &QPushButton::clicked, this, [this] { SetAll(false); });
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(420, 360);
  }

  std::vector<diy::TDiyItem> Choices() const {
    std::vector<diy::TDiyItem> out = items_;
    for (size_t i = 0; i < out.size(); ++i) out[i].Chosen = boxes_[i]->isChecked();
    return out;
  }

 private:
  void SetAll(bool checked) {
    for (auto* box : boxes_) box->setChecked(checked);
  }

  std::vector<diy::TDiyItem> items_;
  std::vector<QCheckBox*> boxes_;
};

int Run(QApplication& app) {
  const std::string programDir = ProgramDir();
  core::TAppConfig config(wp::Join(programDir, core::kProgramFileName), {});
  tools::TSevenZipClass zip(config);
  tools::TCustomDiyClass custom(config, zip);
  if (!custom.OpenResources()) {
    QMessageBox::critical(nullptr, kTitle,
                          QString::fromUtf8("无法打开个性化资源包。") + "\n" + Text(custom.LastError));
    return 1;
  }
  DiyDialog dialog(diy::ReadItems(custom));
  custom.CloseResources();

  if (const char* shot = std::getenv("VLM_DIY_SCREENSHOT"); shot && *shot) {
    const QString file = QString::fromLocal8Bit(shot);
    QTimer::singleShot(300, &dialog, [&dialog, file] {
      dialog.grab().save(file, "PNG");
      dialog.reject();
    });
  }
  if (dialog.exec() != QDialog::Accepted) return 0;
  std::string error;
  if (!diy::WriteChoices(config, dialog.Choices(), error)) {
    QMessageBox::critical(nullptr, kTitle, QString::fromUtf8("无法保存个性化设置。") + "\n" + Text(error));
    return 1;
  }
  (void)app;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  return Run(app);
}

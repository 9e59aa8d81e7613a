// MVPinlinkCell: the row at the end of the status window's source list where a
// Pin Link code is typed: an icon, a rounded code field and a connect button.
// The status window is the field's and the button's receiver; the row only
// builds and themes its views. 34 points high in the list. Main thread only.
#pragma once

#include "apple-common/TWButton.h"
#include "apple-common/TWTableViewCell.h"
#include "apple-common/TWTextField.h"

class MVPinlinkCell : public TWTableViewCell {
    Q_OBJECT
  public:
    explicit MVPinlinkCell(QWidget *parent = nullptr);
    ~MVPinlinkCell() override;

    TWTextField *textField() const { return textField_; }
    void setTextField(TWTextField *field) { textField_ = field; }
    TWButton *btnConnect() const { return btnConnect_; }
    void setBtnConnect(TWButton *button) { btnConnect_ = button; }

    // The field's drawing attributes in the current theme.
    static TWDrawingAttributes fieldDrawingAttributes();

    void updateThemeInterface() override;

  private:
    // The field's colours, outline and the row's icon for the current theme.
    void ApplyFieldTheme();
    TWTextField *textField_ = nullptr;
    TWButton *btnConnect_ = nullptr;
};

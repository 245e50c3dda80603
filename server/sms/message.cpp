#include "server/sms/message.hpp"

namespace server
{

void classifySmsMessage(SmsMessage &message)
{
    SmsTextReading reading = readSmsText(message.text);
    message.reading = reading.reading;
    message.statedTime = reading.statedTime;
    message.sha256 = std::move(reading.sha256);
}

std::string describeSmsMessage(const SmsMessage &message)
{
    // The checksum's length is not kept: it is read again from the text.
    return describeSmsReading(message.reading, readSmsText(message.text).checksumLength);
}

} // namespace server

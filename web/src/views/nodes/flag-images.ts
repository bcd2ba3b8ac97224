// The flag drawings the node names can ask for, each its own file of the build (4:3 form), so a
// page loads only the flags it shows. A region added to FLAG_TABLE needs its line here.
import flag_tw from "flag-icons/flags/4x3/tw.svg?no-inline";
import flag_jp from "flag-icons/flags/4x3/jp.svg?no-inline";
import flag_hk from "flag-icons/flags/4x3/hk.svg?no-inline";
import flag_sg from "flag-icons/flags/4x3/sg.svg?no-inline";
import flag_us from "flag-icons/flags/4x3/us.svg?no-inline";
import flag_kr from "flag-icons/flags/4x3/kr.svg?no-inline";
import flag_gb from "flag-icons/flags/4x3/gb.svg?no-inline";
import flag_de from "flag-icons/flags/4x3/de.svg?no-inline";
import flag_fr from "flag-icons/flags/4x3/fr.svg?no-inline";
import flag_ca from "flag-icons/flags/4x3/ca.svg?no-inline";
import flag_au from "flag-icons/flags/4x3/au.svg?no-inline";
import flag_in from "flag-icons/flags/4x3/in.svg?no-inline";
import flag_br from "flag-icons/flags/4x3/br.svg?no-inline";
import flag_ru from "flag-icons/flags/4x3/ru.svg?no-inline";
import flag_th from "flag-icons/flags/4x3/th.svg?no-inline";
import flag_vn from "flag-icons/flags/4x3/vn.svg?no-inline";
import flag_my from "flag-icons/flags/4x3/my.svg?no-inline";
import flag_ph from "flag-icons/flags/4x3/ph.svg?no-inline";
import flag_id from "flag-icons/flags/4x3/id.svg?no-inline";
import flag_xx from "flag-icons/flags/4x3/xx.svg?no-inline";

export const FLAG_IMAGES: Readonly<Record<string, string>> = {
  tw: flag_tw,
  jp: flag_jp,
  hk: flag_hk,
  sg: flag_sg,
  us: flag_us,
  kr: flag_kr,
  gb: flag_gb,
  de: flag_de,
  fr: flag_fr,
  ca: flag_ca,
  au: flag_au,
  in: flag_in,
  br: flag_br,
  ru: flag_ru,
  th: flag_th,
  vn: flag_vn,
  my: flag_my,
  ph: flag_ph,
  id: flag_id,
  xx: flag_xx,
};

"""Writing tree bodies compactly."""


def step(name, **attributes):
    attrs = "".join(f' {key}="{value}"' for key, value in attributes.items())
    return f'<Step name="{name}"{attrs}/>'


def wrap(element, *children, **attributes):
    attrs = "".join(f' {key}="{value}"' for key, value in attributes.items())
    return f"<{element}{attrs}>{''.join(children)}</{element}>"
